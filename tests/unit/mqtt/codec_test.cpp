#include "mqtt/client/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vdpc::mqtt::client {
namespace {

using namespace std::string_literals;

std::vector<Packet> decodeAll(Decoder& d, std::string_view bytes, size_t chunk) {
  std::vector<Packet> out;
  for (size_t i = 0; i < bytes.size(); i += chunk) {
    d.feed(bytes.substr(i, chunk));
    for (;;) {
      auto p = d.next();
      EXPECT_TRUE(p.has_value()) << p.error().text();
      if (!p || !*p) break;
      out.push_back(std::move(**p));
    }
  }
  return out;
}

TEST(Codec, ConnectBytes) {
  ConnectFields c;
  c.clientID = "d-1";
  c.username = "device:d-1";
  c.password = "tok";
  EXPECT_EQ(encodeConnect(c),
            "\x10\x20\x00\x04MQTT\x04\xc0\x00\x1e\x00\x03"
            "d-1\x00\x0a"
            "device:d-1\x00\x03tok"s);
  c.level = 3;
  c.username.reset();
  c.password.reset();
  c.cleanSession = true;
  EXPECT_EQ(encodeConnect(c),
            "\x10\x11\x00\x06MQIsdp\x03\x02\x00\x1e\x00\x03"
            "d-1"s);
}

TEST(Codec, ClientPacketBytes) {
  EXPECT_EQ(encodeSubscribe(1, "a/b", 1),
            "\x82\x08\x00\x01\x00\x03"
            "a/b\x01"s);
  EXPECT_EQ(encodePuback(0x1234), "\x40\x02\x12\x34"s);
  EXPECT_EQ(encodePubrec(0x1234), "\x50\x02\x12\x34"s);
  EXPECT_EQ(encodePubcomp(0x1234), "\x70\x02\x12\x34"s);
  EXPECT_EQ(encodePubrel(0x1234), "\x62\x02\x12\x34"s);
  EXPECT_EQ(encodePingreq(), "\xc0\x00"s);
  EXPECT_EQ(encodeDisconnect(), "\xe0\x00"s);
}

TEST(Codec, RoundTripsAnySplit) {
  ConnectFields cf;
  cf.clientID = "c";
  cf.username = "u";
  std::string big(200000, 'x');  // three-byte remaining length
  std::string stream = encodeConnack(true, 0) + encodeSuback(9, {1, 0x80}) +
                       encodePublish("t/1", "", 0, 0) + encodePublish("t/2", big, 1, 65535, true) +
                       encodePingresp() + encodeConnect(cf) + encodeSubscribe(3, "x/#", 1) +
                       encodePuback(5) + encodePingreq() + encodeDisconnect();
  for (size_t chunk : {size_t(1), size_t(7), stream.size()}) {
    Decoder d;
    auto ps = decodeAll(d, stream, chunk);
    ASSERT_EQ(ps.size(), 10u) << "chunk " << chunk;
    EXPECT_TRUE(ps[0].sessionPresent);
    EXPECT_EQ(ps[1].returnCodes, (std::vector<uint8_t>{1, 0x80}));
    EXPECT_EQ(ps[2].topic, "t/1");
    EXPECT_EQ(ps[2].payload, "");
    EXPECT_EQ(ps[3].payload, big);
    EXPECT_EQ(ps[3].packetID, 65535);
    EXPECT_EQ(ps[3].qos, 1);
    EXPECT_TRUE(ps[3].dup);
    EXPECT_EQ(ps[4].type, PacketType::Pingresp);
    EXPECT_EQ(ps[5].connect.username, "u");
    EXPECT_FALSE(ps[5].connect.password);
    EXPECT_EQ(ps[6].filters.at(0), (std::pair<std::string, uint8_t>{"x/#", 1}));
    EXPECT_EQ(ps[7].packetID, 5);
    EXPECT_EQ(ps[9].type, PacketType::Disconnect);
    EXPECT_EQ(d.buffered(), 0u);
  }
}

TEST(Codec, HostileInputIsRejected) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"five-byte remaining length", "\x30\xff\xff\xff\xff\x01"s},
      {"suback over the cap", "\x90\xff\xff\x7f"s},  // 2 MiB against a 1 MiB cap
      {"QoS 3 publish", "\x36\x05\x00\x01t\x00\x01"s},
      {"QoS 1 publish with id 0", "\x32\x05\x00\x01t\x00\x00"s},
      {"publish topic longer than body", "\x30\x03\x00\x09t"s},
      {"publish with wildcard topic", "\x30\x03\x00\x01#"s},
      {"publish with empty topic", "\x30\x02\x00\x00"s},
      {"connack too long", "\x20\x03\x00\x00\x00"s},
      {"connack reserved flag bits", "\x20\x02\x02\x00"s},
      {"connack with header flags", "\x21\x02\x00\x00"s},
      {"suback without codes", "\x90\x02\x00\x01"s},
      {"suback bad code", "\x90\x03\x00\x01\x05"s},
      {"pingresp with body", "\xd0\x01\x00"s},
      {"puback short", "\x40\x01\x00"s},
      {"reserved type 0", "\x00\x00"s},
      {"reserved type 15", "\xf0\x00"s},
      {"pubrel without its flag", "\x60\x02\x00\x01"s},
      {"pubrec with a flag", "\x52\x02\x00\x01"s},
      {"pubcomp short", "\x70\x01\x00"s},
      {"connect bad protocol", "\x10\x0c\x00\x04MQTX\x04\x00\x00\x1e\x00\x00"s},
      {"connect trailing bytes", "\x10\x0d\x00\x04MQTT\x04\x00\x00\x1e\x00\x00\x00"s},
      {"subscribe QoS 3",
       "\x82\x06\x00\x01\x00\x01"
       "a\x03"s},
  };
  for (const auto& c : cases) {
    Decoder d(1u << 20);
    d.feed(c.bytes);
    auto p = d.next();
    EXPECT_FALSE(p.has_value()) << c.name;
    // Once failed, it stays failed.
    d.feed(encodePingresp());
    EXPECT_FALSE(d.next().has_value()) << c.name;
  }
}

TEST(Codec, TruncatedInputWaitsWithoutGrowing) {
  std::string full = encodePublish("topic", std::string(1000, 'p'), 1, 1);
  for (size_t n = 0; n < full.size(); n += 97) {
    Decoder d;
    d.feed(std::string_view(full).substr(0, n));
    auto p = d.next();
    ASSERT_TRUE(p.has_value()) << n;
    EXPECT_FALSE(p->has_value()) << n;
  }
  // An oversized header is refused before its body is buffered.
  Decoder d(1024);
  d.feed("\x90\x81\x08"s);  // a SUBACK of 1025 bytes announced
  EXPECT_FALSE(d.next().has_value());
}

TEST(Codec, PublishOverTheCapIsReadPastAndTheStreamGoesOn) {
  constexpr size_t kCap = 1024;
  std::string big = encodePublish("a/b", std::string(5000, 'p'), 2, 7, true);
  std::string stream = big + encodePublish("a/b", "next", 1, 8) + encodePubrel(7);
  for (size_t chunk : {size_t(1), size_t(100), size_t(3000), stream.size()}) {
    Decoder d(kCap);
    std::vector<Packet> ps;
    for (size_t i = 0; i < stream.size(); i += chunk) {
      d.feed(std::string_view(stream).substr(i, chunk));
      for (;;) {
        auto p = d.next();
        ASSERT_TRUE(p.has_value()) << p.error().text();
        if (!*p) break;
        ps.push_back(std::move(**p));
      }
      ASSERT_LE(d.buffered(), kCap + 5 + chunk) << "chunk " << chunk;
    }
    ASSERT_EQ(ps.size(), 3u) << "chunk " << chunk;
    EXPECT_EQ(ps[0].type, PacketType::Publish);
    EXPECT_EQ(ps[0].topic, "a/b");
    EXPECT_EQ(ps[0].qos, 2);
    EXPECT_EQ(ps[0].packetID, 7);
    EXPECT_TRUE(ps[0].dup);
    EXPECT_EQ(ps[0].oversize, 5000u + 7);  // topic, id and payload
    EXPECT_EQ(ps[0].payload, "");
    EXPECT_EQ(ps[1].payload, "next");
    EXPECT_EQ(ps[1].oversize, 0u);
    EXPECT_EQ(ps[2].type, PacketType::Pubrel);
    EXPECT_EQ(ps[2].packetID, 7);
  }

  // What cannot be read past: a topic that does not fit under the cap itself,
  // and a malformed head.
  for (const std::string& bad : {encodePublish(std::string(2000, 't'), std::string(100, 'p'), 1, 1),
                                 "\x32\x81\x08\x00\x01t\x00\x00"s}) {
    Decoder d(kCap);
    d.feed(bad);
    EXPECT_FALSE(d.next().has_value());
  }
}

}  // namespace
}  // namespace vdpc::mqtt::client
