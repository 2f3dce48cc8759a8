// The engine's TLS offer against a loopback TLS server restricted to one suite or group: what is in the
// offer connects, what lies outside it (though the TLS library would offer it by default) is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client_core/http_client.h"
#include "runtime/runtime.h"
#include "testing/process.h"
#include "testing/scratch_dir.h"

namespace velkor::client_core {
namespace {

using namespace std::chrono_literals;

// Bounds each single step: making the certificate, the server's start and the request. It is not a
// budget for the whole table.
constexpr auto kTlsCaseWait = 30s;

// A self-signed RSA certificate for 127.0.0.1 (RSA, so that the ECDHE-RSA suites apply), made once.
class TlsOfferTest : public ::testing::Test {
 protected:
  // Runs once for the suite, since generating an RSA key is slow. -nodes leaves the key without a
  // passphrase, so s_server can start unattended, and the subjectAltName gives the address that
  // the client's host check compares with the URL.
  static void SetUpTestSuite() {
    dir_ = new testing::ScratchDir("tls-offer");
    auto made = testing::ChildProcess::start(
        {.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                  (*dir_ / "key.pem").string(), "-out", (*dir_ / "cert.pem").string(), "-days", "2", "-subj",
                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
         .log_file = *dir_ / "req.log"});
    ASSERT_TRUE(made) << made.error();
    const auto status = made->wait_for_exit(kTlsCaseWait);
    // Waiting for the exit also makes sure that both files are complete before a server or client
    // reads them.
    ASSERT_TRUE(status && status->code == 0) << made->read_log();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Serves one status page with `restriction` (openssl s_server options) and answers what a GET of it
  // gave.
  std::expected<HttpResponse, std::string> get_from_server(const std::vector<std::string>& restriction) {
    // The port is chosen here, before the server exists, because both the server's arguments and
    // the URL need it.
    auto port = testing::free_loopback_port();
    if (!port) return std::unexpected(port.error());
    std::vector<std::string> argv = {"openssl", "s_server",
                                     "-accept", "127.0.0.1:" + std::to_string(*port),
                                     "-cert",   (*dir_ / "cert.pem").string(),
                                     "-key",    (*dir_ / "key.pem").string(),
                                     "-www",    "-quiet"};
    // The restriction is the only part of the command line that differs between cases, so a
    // different outcome is owed to it.
    argv.insert(argv.end(), restriction.begin(), restriction.end());
    auto server = testing::ChildProcess::start({.argv = argv, .log_file = *dir_ / "server.log"});
    if (!server) return std::unexpected(server.error());
    // Connecting earlier would end in a refused TCP connection, which the caller could not tell
    // from a refused handshake.
    if (!testing::wait_for_tcp_port(*port, kTlsCaseWait))
      return std::unexpected("server did not start: " + server->read_log());

    // Self-signed, the server's certificate is its own authority. Trusting it takes verification
    // out of the question and leaves the suite or group to decide.
    auto client = HttpClient::create({.ca_file = (*dir_ / "cert.pem").string()});
    if (!client) return std::unexpected(client.error().text());
    HttpRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(*port) + "/";
    auto future = boost::asio::co_spawn(runtime_.executor(), (*client)->send(std::move(request)),
                                        boost::asio::use_future);
    // Thrown and not returned as an error: the cases that expect a refusal accept any returned
    // error, and a hang must not pass for one.
    if (future.wait_for(kTlsCaseWait) != std::future_status::ready) throw std::runtime_error("request hung");
    auto answer = future.get();
    if (!answer) return std::unexpected(answer.error().text());
    return std::move(*answer);
  }

  // One thread is enough, as each case has a single transfer and waits for it.
  runtime::Runtime runtime_{1};
  // Static because the certificate is shared by the whole suite; valid from SetUpTestSuite to
  // TearDownTestSuite.
  static inline testing::ScratchDir* dir_ = nullptr;
};

TEST_F(TlsOfferTest, OnlyTheOfferedSuitesAndGroupsConnect) {
  struct Case {
    std::vector<std::string> restriction;
    bool connects;
  };
  // The server accepts just what its row names, so the handshake works only if the client offers
  // that too. OpenSSL takes TLS 1.3 suites from -ciphersuites and older ones from -cipher.
  // DHE-RSA-AES256-GCM-SHA384 has both an AEAD and forward secrecy and still lies outside the
  // offer. The last row joins an accepted TLS 1.2 suite with P-521, so the group alone causes the
  // refusal.
  const std::vector<Case> cases = {
      {{"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, true},
      {{"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"}, true},
      {{"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true},
      // Suites the TLS library offers by default: without a MAC-less AEAD or without forward secrecy.
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA"}, false},
      {{"-tls1_2", "-cipher", "AES256-GCM-SHA384"}, false},
      {{"-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384"}, false},
      {{"-tls1_3", "-groups", "X25519"}, true},
      {{"-tls1_3", "-groups", "P-256"}, true},
      {{"-tls1_3", "-groups", "P-384"}, true},
      {{"-tls1_3", "-groups", "X448"}, false},
      {{"-tls1_3", "-groups", "P-521"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-groups", "P-521"}, false},
  };
  // Every case gets its own server and port, so no connection or TLS session of an earlier server
  // can answer for it.
  for (const auto& c : cases) {
    std::string name;
    for (const auto& part : c.restriction) name += part + " ";
    SCOPED_TRACE(name);
    const auto answer = get_from_server(c.restriction);
    if (c.connects) {
      ASSERT_TRUE(answer) << answer.error();
      // The status page came through, so the connection carried data after the handshake.
      EXPECT_EQ(answer->status, 200);
    } else {
      // gtest evaluates the streamed text only when the expectation fails, and then the answer
      // does hold a status.
      EXPECT_FALSE(answer) << "status " << answer->status;
    }
  }
}

}  // namespace
}  // namespace velkor::client_core
