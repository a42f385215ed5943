// Linked (not run) by test_compile.sh with the Windows cross compiler: every entry point that
// reaches Windows-only code is called here, so a system function that is missing from the
// libraries the build links fails the link.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/config/config.h"
#include "core/engine/loopback_capture.h"
#include "core/osc/tcp_socket.h"
#include "ui/platform_shell.h"

int main() {
  using namespace korvane;
  set_app_user_model_id("org.korvane.korvane");

  const ConfigPaths& paths = default_config_paths();
  run_startup_actions(paths);
  save_config(load_config(paths), paths);

  const auto endpoints = net::resolve("localhost", 9000, net::Transport::kUdp);
  if (auto udp = net::UdpSocket::open(endpoints)) {
    const std::uint8_t byte = 0;
    udp->send({&byte, 1});
  }
  if (auto tcp = net::TcpStream::connect("localhost", 9000, 0.1)) tcp->close();
  net::Lookup lookup("localhost", 9000, net::Transport::kTcp);
  lookup.wait(std::chrono::steady_clock::now());

  const auto layer = platform_loopback_capture();
  layer->thread_init();
  for (const LoopbackEndpoint& ep : layer->list_endpoints()) {
    auto recorder = layer->open(ep, 48000);
    std::vector<float> block(256 * static_cast<std::size_t>(recorder->channels()));
    recorder->record(256, block);
    std::printf("%s %f\n", ep.name.c_str(), recorder->capture_latency_secs());
    recorder->close();
  }
  layer->thread_uninit();
  return 0;
}
