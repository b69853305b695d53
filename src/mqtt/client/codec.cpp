#include "mqtt/client/codec.h"

#include <algorithm>

namespace vdpc::mqtt::client {
namespace {

using support::fail;

void putLength(std::string& out, size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
}

void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void putString(std::string& out, std::string_view s) {
  putU16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

std::string frame(uint8_t first, const std::string& body) {
  std::string out;
  out.push_back(static_cast<char>(first));
  putLength(out, body.size());
  out += body;
  return out;
}

// The acknowledgements: a fixed header and a packet id.
std::string idFrame(uint8_t first, uint16_t packetID) {
  std::string body;
  putU16(body, packetID);
  return frame(first, body);
}

// Cursor over a packet body; every read is bounds-checked.
struct Reader {
  std::string_view s;
  size_t pos = 0;
  bool ok = true;

  size_t left() const { return s.size() - pos; }
  uint8_t u8() {
    if (left() < 1) return ok = false, 0;
    return static_cast<uint8_t>(s[pos++]);
  }
  uint16_t u16() {
    if (left() < 2) return ok = false, 0;
    uint16_t v = static_cast<uint16_t>((static_cast<uint8_t>(s[pos]) << 8) |
                                       static_cast<uint8_t>(s[pos + 1]));
    pos += 2;
    return v;
  }
  std::string str() {
    uint16_t n = u16();
    if (!ok || left() < n) return ok = false, std::string();
    std::string v(s.substr(pos, n));
    pos += n;
    return v;
  }
};

support::Result<Packet> truncated(std::string_view what) {
  return fail("malformed " + std::string(what) + " packet");
}

}  // namespace

std::string encodeConnect(const ConnectFields& c) {
  std::string body;
  putString(body, c.level == 3 ? "MQIsdp" : "MQTT");
  body.push_back(static_cast<char>(c.level));
  uint8_t flags = 0;
  if (c.cleanSession) flags |= 0x02;
  if (c.username) flags |= 0x80;
  if (c.password) flags |= 0x40;
  body.push_back(static_cast<char>(flags));
  putU16(body, c.keepAliveSeconds);
  putString(body, c.clientID);
  if (c.username) putString(body, *c.username);
  if (c.password) putString(body, *c.password);
  return frame(0x10, body);
}

std::string encodeSubscribe(uint16_t packetID, std::string_view filter, uint8_t qos) {
  std::string body;
  putU16(body, packetID);
  putString(body, filter);
  body.push_back(static_cast<char>(qos));
  return frame(0x82, body);
}

std::string encodePuback(uint16_t packetID) { return idFrame(0x40, packetID); }
std::string encodePubrec(uint16_t packetID) { return idFrame(0x50, packetID); }
std::string encodePubrel(uint16_t packetID) { return idFrame(0x62, packetID); }
std::string encodePubcomp(uint16_t packetID) { return idFrame(0x70, packetID); }

std::string encodePingreq() { return std::string("\xc0\x00", 2); }
std::string encodeDisconnect() { return std::string("\xe0\x00", 2); }
std::string encodePingresp() { return std::string("\xd0\x00", 2); }

std::string encodeConnack(bool sessionPresent, uint8_t returnCode) {
  std::string body;
  body.push_back(sessionPresent ? 1 : 0);
  body.push_back(static_cast<char>(returnCode));
  return frame(0x20, body);
}

std::string encodeSuback(uint16_t packetID, const std::vector<uint8_t>& codes) {
  std::string body;
  putU16(body, packetID);
  for (uint8_t c : codes) body.push_back(static_cast<char>(c));
  return frame(0x90, body);
}

std::string encodePublish(std::string_view topic, std::string_view payload, int qos,
                          uint16_t packetID, bool dup, bool retain) {
  std::string body;
  putString(body, topic);
  if (qos > 0) putU16(body, packetID);
  body.append(payload);
  uint8_t first = 0x30 | static_cast<uint8_t>((qos & 3) << 1);
  if (dup) first |= 0x08;
  if (retain) first |= 0x01;
  return frame(first, body);
}

support::Result<Packet> parsePacket(uint8_t firstByte, std::string_view body) {
  Packet p;
  p.type = static_cast<PacketType>(firstByte >> 4);
  p.flags = firstByte & 0x0f;
  Reader r{body};
  auto requireFlags = [&](uint8_t want) { return p.flags == want; };

  switch (p.type) {
    case PacketType::Connect: {
      if (!requireFlags(0)) return fail("malformed CONNECT flags");
      std::string name = r.str();
      uint8_t level = r.u8();
      uint8_t flags = r.u8();
      uint16_t keepAlive = r.u16();
      if (!r.ok) return truncated("CONNECT");
      if (!((name == "MQTT" && level == 4) || (name == "MQIsdp" && level == 3)))
        return fail("unsupported protocol in CONNECT");
      if (flags & 0x01) return fail("malformed CONNECT flags");
      p.connect.level = level;
      p.connect.cleanSession = flags & 0x02;
      p.connect.keepAliveSeconds = keepAlive;
      p.connect.clientID = r.str();
      if (flags & 0x04) {  // will topic and message: read past them
        r.str();
        r.str();
      }
      if (flags & 0x80) p.connect.username = r.str();
      if (flags & 0x40) p.connect.password = r.str();
      if (!r.ok || r.left() != 0) return truncated("CONNECT");
      return p;
    }
    case PacketType::Connack:
      if (!requireFlags(0) || body.size() != 2) return truncated("CONNACK");
      if (static_cast<uint8_t>(body[0]) & 0xfe) return fail("malformed CONNACK flags");
      p.sessionPresent = body[0] & 1;
      p.returnCode = static_cast<uint8_t>(body[1]);
      return p;
    case PacketType::Publish: {
      p.qos = (p.flags >> 1) & 3;
      if (p.qos == 3) return fail("malformed PUBLISH: QoS 3");
      p.dup = p.flags & 0x08;
      p.retain = p.flags & 0x01;
      p.topic = r.str();
      if (p.qos > 0) p.packetID = r.u16();
      if (!r.ok) return truncated("PUBLISH");
      if (p.topic.empty() || p.topic.find_first_of("+#") != std::string::npos)
        return fail("malformed PUBLISH: bad topic name");
      if (p.qos > 0 && p.packetID == 0) return fail("malformed PUBLISH: packet id 0");
      p.payload = std::string(body.substr(r.pos));
      return p;
    }
    case PacketType::Puback:
    case PacketType::Pubrec:
    case PacketType::Pubcomp:
    case PacketType::Pubrel:
      // PUBREL alone has a flag set (0010), as every 3.1.1 peer must send it.
      if (!requireFlags(p.type == PacketType::Pubrel ? 2 : 0) || body.size() != 2)
        return fail("malformed acknowledgement of type " + std::to_string(firstByte >> 4));
      p.packetID = r.u16();
      return p;
    case PacketType::Subscribe: {
      if (!requireFlags(2)) return fail("malformed SUBSCRIBE flags");
      p.packetID = r.u16();
      while (r.ok && r.left() > 0) {
        std::string f = r.str();
        uint8_t q = r.u8();
        if (q > 2) return fail("malformed SUBSCRIBE: bad QoS");
        p.filters.emplace_back(std::move(f), q);
      }
      if (!r.ok || p.filters.empty()) return truncated("SUBSCRIBE");
      return p;
    }
    case PacketType::Suback: {
      if (!requireFlags(0) || body.size() < 3) return truncated("SUBACK");
      p.packetID = r.u16();
      for (size_t i = 2; i < body.size(); ++i) {
        uint8_t c = static_cast<uint8_t>(body[i]);
        if (c > 2 && c != 0x80) return fail("malformed SUBACK: bad return code");
        p.returnCodes.push_back(c);
      }
      return p;
    }
    case PacketType::Pingreq:
    case PacketType::Pingresp:
    case PacketType::Disconnect:
      if (!requireFlags(0) || !body.empty())
        return fail("malformed packet of type " + std::to_string(firstByte >> 4));
      return p;
  }
  return fail("unsupported packet type " + std::to_string(firstByte >> 4));
}

void Decoder::feed(std::string_view bytes) {
  if (failed_) return;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 4096 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

support::Result<std::optional<Packet>> Decoder::next() {
  if (failed_) return fail("decoder failed earlier");
  if (skip_ > 0) {
    size_t n = std::min(skip_, buffered());
    pos_ += n;
    skip_ -= n;
    if (skip_ > 0) return std::optional<Packet>();
  }
  if (skipped_) {
    std::optional<Packet> p = std::move(skipped_);
    skipped_.reset();
    return p;
  }
  std::string_view s(buf_);
  s.remove_prefix(pos_);
  if (s.size() < 2) return std::optional<Packet>();
  size_t length = 0;
  size_t i = 1;
  for (int shift = 0;; shift += 7, ++i) {
    if (i > 4) {
      failed_ = true;
      return fail("malformed remaining length");
    }
    if (i >= s.size()) return std::optional<Packet>();
    uint8_t b = static_cast<uint8_t>(s[i]);
    length |= static_cast<size_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  size_t header = i + 1;
  if (length > max_ && length <= kMaxRemainingLength &&
      static_cast<PacketType>(static_cast<uint8_t>(s[0]) >> 4) == PacketType::Publish) {
    return startSkipping(s, header, length);
  }
  if (length > max_ || length > kMaxRemainingLength) {
    failed_ = true;
    return fail("packet of " + std::to_string(length) + " bytes exceeds the limit of " +
                std::to_string(max_));
  }
  if (s.size() - header < length) return std::optional<Packet>();
  auto p = parsePacket(static_cast<uint8_t>(s[0]), s.substr(header, length));
  if (!p) {
    failed_ = true;
    return std::unexpected(p.error());
  }
  pos_ += header + length;
  return std::optional<Packet>(std::move(*p));
}

// Keeps what a PUBLISH over the cap needs to be acknowledged and reported (its
// fixed header, topic and packet id) and reads past the rest. A topic that
// does not fit under the cap itself is an oversized packet like any other.
support::Result<std::optional<Packet>> Decoder::startSkipping(std::string_view s, size_t header,
                                                              size_t length) {
  if (s.size() < header + 2) return std::optional<Packet>();
  size_t topicLen = (static_cast<size_t>(static_cast<uint8_t>(s[header])) << 8) |
                    static_cast<uint8_t>(s[header + 1]);
  size_t head = 2 + topicLen + (((static_cast<uint8_t>(s[0]) >> 1) & 3) > 0 ? 2 : 0);
  if (head > max_) {
    failed_ = true;
    return fail("packet of " + std::to_string(length) + " bytes exceeds the limit of " +
                std::to_string(max_));
  }
  if (s.size() < header + head) return std::optional<Packet>();
  auto p = parsePacket(static_cast<uint8_t>(s[0]), s.substr(header, head));
  if (!p) {
    failed_ = true;
    return std::unexpected(p.error());
  }
  p->oversize = length;
  pos_ += header + head;
  skip_ = length - head;
  skipped_ = std::move(*p);
  return next();
}

}  // namespace vdpc::mqtt::client
