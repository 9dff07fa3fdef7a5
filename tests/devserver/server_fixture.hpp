#pragma once

// The fixture of the server's tests: a server on a free loopback port with two machines, run on a
// thread of its own, and the steps the tests share (creating tunnels, connecting agents, waiting
// for the server's log).

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include "clients.hpp"
#include "devserver/server.hpp"

// Calls are written as brace lists that leave trailing members (headers, body) at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ravesk::devserver::test {

using protocol::Envelope;

class ServerTest : public ::testing::Test {
 protected:
  void start(Options opts = {}) {
    opts.listenPort = 0;
    opts.machines = {{"m1", "tok1"}, {"m2", "tok2"}};
    LogSinks logs;
    logs.access = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      access_.emplace_back(l);
    };
    logs.event = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      events_.emplace_back(l);
    };
    auto s = Server::start(opts, std::move(logs));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    port_ = server_->port();
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    if (!server_) return;
    server_->stop();
    thread_.join();
    if (HasFailure()) {
      for (const auto& e : events_) std::cerr << "event: " << e << "\n";
    }
  }

  std::string host(const std::string& name) const { return name + ".localhost:" + std::to_string(port_); }

  // Creates a tunnel over the control plane and returns its ID.
  std::string create(const std::string& machine, const std::string& token, const std::string& sub,
                     int localPort = 8080) {
    const auto r =
        fetch(port_, {"POST",
                      "127.0.0.1",
                      "/v1/tunnels",
                      {{"Authorization", "Bearer " + token}},
                      R"({"machine_id":")" + machine + R"(","local_port":)" + std::to_string(localPort) +
                          R"(,"requested_subdomain":")" + sub + "\"}"});
    EXPECT_EQ(r.status, 201) << r.body << r.error;
    std::smatch m;
    return std::regex_search(r.body, m, std::regex(R"re("id":"([^"]+)")re")) ? m[1].str() : "";
  }
  std::string list(const std::string& machine, const std::string& token) {
    return fetch(port_, {"GET",
                         "127.0.0.1",
                         "/v1/tunnels?machine_id=" + machine,
                         {{"Authorization", "Bearer " + token}}})
        .body;
  }
  HttpReply visit(const std::string& name, const std::string& target = "/") {
    return fetch(port_, {"GET", host(name), target});
  }
  // A connected agent of m1 that has said hello; `hosts` are announced in the hello.
  std::unique_ptr<TestAgent> agent(std::vector<std::string> hosts = {}, const std::string& machine = "m1",
                                   const std::string& token = "tok1") {
    auto a = std::make_unique<TestAgent>(port_);
    EXPECT_TRUE(a->opened());
    const auto before = countEvents(" connected; ");
    a->hello(machine, token, std::move(hosts));
    waitForEvents(" connected; ", before + 1);
    return a;
  }
  // Announces `name` from `a` and waits until the server has taken it in.
  void announce(TestAgent& a, const std::string& name) {
    const auto before = countEvents(" serves " + host(name));
    a.tunnelAdd(host(name));
    waitForEvents(" serves " + host(name), before + 1);
  }
  std::size_t countEvents(const std::string& needle) {
    std::lock_guard lock(mu_);
    return std::count_if(events_.begin(), events_.end(),
                         [&](const auto& e) { return e.find(needle) != std::string::npos; });
  }
  void waitForEvents(const std::string& needle, std::size_t count) {
    for (int i = 0; i < 500 && countEvents(needle) < count; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(countEvents(needle), count) << "no event \"" << needle << "\"";
  }
  // Waits until the server has taken in everything the agent sent before: a visit is answered
  // only after the messages before it were handled, since they share one connection.
  void sync(TestAgent& a, const std::string& name) {
    auto f = std::async(std::launch::async, [&] { return visit(name, "/sync"); });
    auto req = a.nextNonPing();
    ASSERT_TRUE(req && req->HTTPRequest) << "no request for " << name;
    a.respond(req->HTTPRequest->RequestID, 200);
    EXPECT_EQ(f.get().status, 200);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> accessLog() {
    std::lock_guard lock(mu_);
    return access_;
  }

  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> access_, events_;
};

}  // namespace ravesk::devserver::test
