// The least any agent must do per command, for comparison: a libmosquitto
// subscriber that decodes the envelope and posts "acked" then "done" over one
// kept-alive libcurl handle, one command at a time.
#include <curl/curl.h>
#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "support/json.h"
#include "support/json_write.h"

namespace {

// State handed to onMessage through the client's user pointer. The same handle serves each post,
// which lets libcurl reuse its connection. The header list must live as long as the handle uses
// it, since libcurl keeps the pointer and does not copy the list.
struct Floor {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string api;
};

// Reporting the full size tells libcurl that the data was consumed; a smaller number would make
// the transfer fail. Without this callback the responses would go to standard output.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

std::string utcNow() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// Builds the body for both acknowledgements: "acked" carries a null result, the final one a fixed
// result object.
std::string ackBody(const char* status, bool final) {
  using vdpc::support::json::ObjectWriter;
  std::string out;
  ObjectWriter w(out);
  w.text("error", "");
  if (final) {
    std::string res;
    ObjectWriter r(res);
    r.text("at", utcNow())
        .integer("exit_code", 0)
        .boolean("ok", true)
        .text("stderr", "")
        .text("stdout", "linux-dpc: locate not supported (no GPS chip)");
    // The inner object must be closed before its text is embedded as a raw value.
    r.close();
    w.rawValue("result", res);
  } else {
    w.null("result");
  }
  w.text("status", status);
  w.close();
  return out;
}

// The id goes into the URL as it is, so the caller must have escaped it.
void post(Floor& f, const std::string& id, const char* status, bool final) {
  std::string body = ackBody(status, final);
  std::string url = f.api + "/api/v1/commands/" + id + "/ack";
  curl_easy_setopt(f.curl, CURLOPT_URL, url.c_str());
  // libcurl keeps a pointer to the body and does not copy it, so body must stay alive until
  // curl_easy_perform returns. A transfer error is printed and the program carries on.
  curl_easy_setopt(f.curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(f.curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  if (CURLcode rc = curl_easy_perform(f.curl); rc != CURLE_OK)
    std::fprintf(stderr, "floor: ack %s: %s\n", id.c_str(), curl_easy_strerror(rc));
}

void onMessage(mosquitto*, void* user, const mosquitto_message* m) {
  auto& f = *static_cast<Floor*>(user);
  std::string id, type;
  vdpc::support::json::Fields fields;
  fields.text("id", id).text("type", type);
  // The payload has an explicit length and need not end in a null byte.
  std::string_view doc(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
  if (!vdpc::support::json::decode(doc, fields) || id.empty()) return;
  char* esc = curl_easy_escape(f.curl, id.c_str(), static_cast<int>(id.size()));
  std::string path = esc ? esc : "";
  curl_free(esc);
  // Both posts block inside the callback, so the next message is handled after "done" has been
  // sent, and "acked" is always tried first.
  post(f, path, "acked", false);
  post(f, path, "done", true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s HOST PORT TOPIC API_URL TOKEN\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  mosquitto_lib_init();
  Floor f;
  f.api = argv[4];
  f.curl = curl_easy_init();
  std::string auth = std::string("Authorization: Bearer ") + argv[5];
  f.headers = curl_slist_append(f.headers, auth.c_str());
  f.headers = curl_slist_append(f.headers, "Content-Type: application/json");
  curl_easy_setopt(f.curl, CURLOPT_HTTPHEADER, f.headers);
  curl_easy_setopt(f.curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(f.curl, CURLOPT_TCP_NODELAY, 1L);

  // The client keeps the address of f, which therefore has to outlive it. The clean session means
  // no commands queued for an earlier run are delivered.
  mosquitto* m = mosquitto_new("vdpc-floor", true, &f);
  mosquitto_message_callback_set(m, onMessage);
  if (mosquitto_connect(m, argv[1], std::atoi(argv[2]), 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "floor: cannot connect to the broker\n");
    return 1;
  }
  mosquitto_subscribe(m, nullptr, argv[3], 1);
  // Runs until the benchmark ends it by signal.
  int rc = mosquitto_loop_forever(m, -1, 1);
  // The loop is meant to run until a signal ends the process, so coming back here counts as
  // failure.
  std::fprintf(stderr, "floor: loop ended: %s\n", mosquitto_strerror(rc));
  mosquitto_destroy(m);
  return 1;
}
