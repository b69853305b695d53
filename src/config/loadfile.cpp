#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "config/config.h"
#include "config/yaml_syntax.h"
#include "config/yaml_text.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vdpc::config {

namespace {

using support::fail;
using support::Result;
using support::Status;

// yaml_text.h's form, at a place yaml-cpp gives (counting lines from 0); a
// place it does not know leaves the line out.
std::unexpected<support::Error> failAt(const YAML::Mark& m, const std::string& text) {
  if (m.is_null()) return fail("yaml: " + text);
  return config::failAt(m.line + 1, text);
}

std::unexpected<support::Error> failAt(const YAML::Node& n, const std::string& text) {
  return failAt(n.Mark(), text);
}

// yaml-cpp keeps the last of two equal keys without a word; a repeated setting
// is an operator's mistake worth stopping for. Aliases share one node, so each
// node is walked once whatever refers to it.
Status checkDuplicates(const YAML::Node& n, std::set<int>& seen) {
  if (!n.IsMap() && !n.IsSequence()) return {};
  if (!seen.insert(n.Mark().pos).second) return {};
  if (n.IsSequence()) {
    for (const auto& item : n) {
      if (auto st = checkDuplicates(item, seen); !st) return st;
    }
    return {};
  }
  std::map<std::string, int> lines;
  for (const auto& kv : n) {
    const YAML::Node& k = kv.first;
    std::string id = k.IsScalar() ? k.Scalar() : YAML::Dump(k);
    auto [it, fresh] = lines.emplace(id, k.Mark().line + 1);
    if (!fresh) {
      return failAt(
          k, "mapping key \"" + id + "\" already defined at line " + std::to_string(it->second));
    }
    if (auto st = checkDuplicates(k, seen); !st) return st;
    if (auto st = checkDuplicates(kv.second, seen); !st) return st;
  }
  return {};
}

const char* kindName(const YAML::Node& n) {
  if (n.IsSequence()) return "a list";
  if (n.IsMap()) return "a mapping";
  return "a scalar";
}

// A quoted scalar is text even when it looks like a number or a boolean.
bool plain(const YAML::Node& n) { return n.Tag() == "?"; }

Status readText(const YAML::Node& n, const std::string& key, std::string& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return failAt(n, key + ": cannot use " + kindName(n) + " as a text");
  out = n.Scalar();
  return {};
}

// Numbers and booleans must be plain scalars that yaml-cpp can convert.
template <class T>
Status readPlain(const YAML::Node& n, const std::string& key, T& out, const char* want) {
  if (n.IsNull()) return {};
  T v{};
  if (!n.IsScalar() || !plain(n) || !YAML::convert<T>::decode(n, v)) {
    std::string what = n.IsScalar() ? "\"" + n.Scalar() + "\"" : kindName(n);
    return failAt(n, key + ": cannot use " + what + " as " + want);
  }
  out = v;
  return {};
}

Status readTexts(const YAML::Node& n, const std::string& key, std::vector<std::string>& out) {
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return failAt(n, key + ": cannot use " + kindName(n) + " as a list");
  std::vector<std::string> items;
  for (const auto& item : n) {
    items.emplace_back();
    if (auto st = readText(item, key, items.back()); !st) return st;
  }
  out = std::move(items);
  return {};
}

Status fill(const YAML::Node& doc, File& f) {
  if (doc.IsNull()) return {};
  if (!doc.IsMap())
    return failAt(doc, "cannot use " + std::string(kindName(doc)) + " as the settings mapping");
  for (const auto& kv : doc) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    Status st;
    if (key == "api_url") {
      st = readText(v, key, f.APIURL);
    } else if (key == "mqtt_broker") {
      st = readText(v, key, f.MQTTBroker);
    } else if (key == "spki_pins") {
      st = readTexts(v, key, f.SPKIPins);
    } else if (key == "heartbeat_s") {
      st = readPlain(v, key, f.HeartbeatS, "a whole number");
    } else if (key == "inventory_s") {
      st = readPlain(v, key, f.InventoryS, "a whole number");
    } else if (key == "log_level") {
      st = readText(v, key, f.LogLevel);
    } else if (key == "device_file") {
      st = readText(v, key, f.DeviceFile);
    } else if (key == "allow_wipe") {
      st = readPlain(v, key, f.AllowWipe, "true or false");
    } else if (key == "script_whitelist") {
      st = readTexts(v, key, f.ScriptWhitelist);
    } else if (key == "log_file") {
      st = readText(v, key, f.LogFile);
    }
    if (!st) return st;
  }
  return {};
}

Result<File> parse(const std::string& text) {
  // yaml-cpp reads some text that is not YAML, and would take a guess at it.
  if (auto st = checkYAMLSyntax(text); !st) return fail(st.error());
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return failAt(e.mark, e.msg);
  }
  File f;
  try {
    std::set<int> seen;
    if (auto st = checkDuplicates(doc, seen); !st) return fail(st.error());
    if (auto st = fill(doc, f); !st) return fail(st.error());
  } catch (const YAML::Exception& e) {
    return failAt(e.mark, e.msg);
  }
  return f;
}

}  // namespace

Result<File> LoadFile(const std::string& path) {
  auto text =
      platform::readFile(path.empty() ? platform::programDataDefault(kDefaultConfigPath) : path);
  if (!text) return fail(text.error());
  auto f = parse(*text);
  if (!f) return f;
  if (f->APIURL.empty()) return fail("config.yaml: api_url is required");
  if (f->HeartbeatS <= 0) f->HeartbeatS = 60;
  if (f->InventoryS <= 0) f->InventoryS = 3600;
  if (f->LogLevel.empty()) f->LogLevel = "info";
  return f;
}

}  // namespace vdpc::config
