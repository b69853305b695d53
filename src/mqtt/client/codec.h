// MQTT 3.1.1 / 3.1 packet codec: encoders for what the client sends (and, for
// test brokers, what a broker sends) and an incremental decoder with strict
// bounds. No I/O here, so it can be fuzzed and tested byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace vdpc::mqtt::client {

enum class PacketType : uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Pingreq = 12,
  Pingresp = 13,
  Disconnect = 14,
};

// Largest value the four-byte remaining-length field can carry.
inline constexpr size_t kMaxRemainingLength = 268'435'455;

struct ConnectFields {
  int level = 4;  // 4: MQTT 3.1.1 ("MQTT"), 3: MQTT 3.1 ("MQIsdp")
  std::string clientID;
  bool cleanSession = false;
  uint16_t keepAliveSeconds = 30;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// One decoded packet; only the members of its type are meaningful.
struct Packet {
  PacketType type{};
  uint8_t flags = 0;
  // CONNACK
  bool sessionPresent = false;
  uint8_t returnCode = 0;
  // PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP, SUBSCRIBE, SUBACK
  uint16_t packetID = 0;
  std::string topic;
  std::string payload;
  int qos = 0;
  bool dup = false;
  bool retain = false;
  // A PUBLISH whose remaining length was over the decoder's cap: that length;
  // its payload was read past and is empty. 0 for every other packet.
  size_t oversize = 0;
  // SUBSCRIBE (filters with their QoS) and SUBACK (return codes)
  std::vector<std::pair<std::string, uint8_t>> filters;
  std::vector<uint8_t> returnCodes;
  // CONNECT
  ConnectFields connect;
};

std::string encodeConnect(const ConnectFields& c);
std::string encodeSubscribe(uint16_t packetID, std::string_view filter, uint8_t qos);
std::string encodePuback(uint16_t packetID);
std::string encodePubrec(uint16_t packetID);
std::string encodePubcomp(uint16_t packetID);
std::string encodePingreq();
std::string encodeDisconnect();
// Broker side, for test brokers and fuzz seeds.
std::string encodeConnack(bool sessionPresent, uint8_t returnCode);
std::string encodeSuback(uint16_t packetID, const std::vector<uint8_t>& codes);
std::string encodePublish(std::string_view topic, std::string_view payload, int qos,
                          uint16_t packetID, bool dup = false, bool retain = false);
std::string encodePingresp();
std::string encodePubrel(uint16_t packetID);

// Longest string an MQTT string field can carry (two length bytes).
inline constexpr size_t kMaxStringLength = 65'535;

// Parses the body of one packet whose fixed header is already known.
support::Result<Packet> parsePacket(uint8_t firstByte, std::string_view body);

// Splits a byte stream into packets. Bytes are appended with feed(); next()
// yields a packet when one is complete, nullopt when more bytes are needed, or
// an error for a malformed or oversized packet, after which the stream is
// unusable. A PUBLISH over the cap is not an error: its topic and packet id are
// kept, the rest is read past unbuffered, and it comes out with its length in
// `oversize` once its last byte has arrived. Buffered bytes never exceed the
// packet cap plus five header bytes plus the last chunk fed.
class Decoder {
 public:
  explicit Decoder(size_t maxPacketSize = 16u << 20) : max_(maxPacketSize) {}
  void feed(std::string_view bytes);
  support::Result<std::optional<Packet>> next();
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  size_t max_;
  std::string buf_;
  size_t pos_ = 0;
  bool failed_ = false;
  size_t skip_ = 0;                // bytes of an oversized PUBLISH still to read past
  std::optional<Packet> skipped_;  // that PUBLISH, given out once skip_ is 0

  support::Result<std::optional<Packet>> startSkipping(std::string_view s, size_t header,
                                                       size_t length);
};

}  // namespace vdpc::mqtt::client
