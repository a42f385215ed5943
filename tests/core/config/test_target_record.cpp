// The typed target record: what every reader takes from a stored record, parsed once.
#include <gtest/gtest.h>

#include "core/config/config.h"
#include "core/config/target_record.h"

namespace korvane {
namespace {

TEST(TargetRecord, MissingAndMistypedKeysReadAsTheirDefaultsAndTheStoredObjectStaysAsItWas) {
  const json::Value stored = *json::parse(
      R"({"zeta": 1, "name": 7, "ip": 5, "port": "8000", "enabled": "no", "protocol": "TCP",
          "send_beat": 0, "beat_path": null, "bpm_norm_min": "x", "latency_ms": true,
          "timetag": 1, "state_path": 3, "alpha": [1]})");
  const TargetRecord t = TargetRecord::parse(stored);
  EXPECT_EQ(t.label, "5");  // no usable name: the ip's JSON text
  EXPECT_FALSE(t.ip.has_value());
  EXPECT_FALSE(t.port.has_value());
  EXPECT_TRUE(t.enabled);
  EXPECT_FALSE(t.tcp);  // only "tcp" itself
  EXPECT_TRUE(t.send_beat);
  EXPECT_EQ(t.beat_path, TargetRecord::DEFAULT_BEAT_PATH);
  EXPECT_EQ(t.bpm_norm_min, TargetRecord::DEFAULT_NORM_MIN_BPM);
  EXPECT_EQ(t.latency_ms, 0.0);
  EXPECT_FALSE(t.timetag);
  EXPECT_EQ(t.state_path, "");
  // Written back, the record is the file's text: order and unknown keys kept.
  EXPECT_EQ(json::write(json::Value(t.stored)), json::write(stored));
}

TEST(TargetRecord, EveryKeyOfAFullRecordIsRead) {
  json::Object r = OscTarget::defaults();
  r.set(OscTarget::NAME, "  desk ");
  r.set(OscTarget::IP, "10.0.0.2");
  r.set(OscTarget::PORT, Number::whole(9001));
  r.set(OscTarget::ENABLED, false);
  r.set(OscTarget::PROTOCOL, "tcp");
  r.set(OscTarget::SEND_BPM, false);
  r.set(OscTarget::SEND_RESYNC, false);
  r.set(OscTarget::BPM_PATH, "/t");
  r.set(OscTarget::RESYNC_PATH, "/r");
  r.set(OscTarget::BPM_NORMALIZE, true);
  r.set(OscTarget::BPM_NORM_MAX, Number::real(180.5));
  r.set(OscTarget::LATENCY_MS, Number::real(-12.5));
  r.set(OscTarget::TIMETAG, true);
  r.set(OscTarget::CONF_PATH, "/c");
  const TargetRecord t = TargetRecord::parse(r);
  EXPECT_EQ(t.label, "desk");
  EXPECT_EQ(t.ip, "10.0.0.2");
  ASSERT_TRUE(t.port.has_value());
  EXPECT_EQ(t.port->as_double(), 9001.0);
  EXPECT_FALSE(t.enabled);
  EXPECT_TRUE(t.tcp);
  EXPECT_FALSE(t.send_bpm);
  EXPECT_TRUE(t.send_beat);
  EXPECT_FALSE(t.send_resync);
  EXPECT_EQ(t.bpm_path, "/t");
  EXPECT_EQ(t.resync_path, "/r");
  EXPECT_TRUE(t.bpm_normalize);
  EXPECT_EQ(t.bpm_norm_max, 180.5);
  EXPECT_EQ(t.latency_ms, -12.5);
  EXPECT_TRUE(t.timetag);
  EXPECT_EQ(t.conf_path, "/c");
  // Not an object: a record with no keys.
  EXPECT_EQ(TargetRecord::parse(json::Value(Number::whole(3))).label, TargetRecord::NO_IP_LABEL);
}

}  // namespace
}  // namespace korvane
