/*
 * Checks how exchange behaves over HTTPS against local peers whose certificates are made when the
 * suite starts. The setup writes keys and certificates into a directory of this process and adds
 * one authority to the trusted roots; each test then starts peers from those files by name and
 * looks at the answer or at the KitError. The order counts: a certificate can be signed only once
 * its authority's files exist, and the latecomer authority stays out of the roots until its test
 * has seen it refused. The last test looks at freed memory as well as at the answers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/kit/ffi/freed_blocks.h"
#include "tests/support/http_peer.h"
#include "kit/net/http.h"
#include "kit/kit_error.h"
#include "kit/net/trusted_roots.h"

namespace vesk::kit::http {
namespace {

namespace fs = std::filesystem;

// Authorities made with the openssl command: "trusted" is added to the client's roots for these tests only,
// "stranger" never is, and "latecomer" only by the test of authorities added while connections are made.
class HttpTlsTest : public ::testing::Test {
 protected:
  // gtest runs this once before the first test of the suite, so the openssl work is done once. The
  // authorities come first because make_cert signs with their .pem and .key files. An ASSERT that
  // fails inside run leaves only run itself, so the later steps still execute and may report
  // failures that follow from the first one.
  static void SetUpTestSuite() {
    // The process id keeps two test processes on one machine from writing over each other's keys.
    dir = fs::temp_directory_path() / ("kestrin-tls-" + std::to_string(getpid()));
    fs::create_directories(dir);
    make_ca("trusted");
    make_ca("stranger");
    make_ca("latecomer");
    make_cert("good", "trusted", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    // Signed by the trusted authority but for another host, so only the host check can refuse it.
    // The unknown-ca certificate is the reverse: its names fit and only its authority is wrong.
    make_cert("wrong-host", "trusted", "subjectAltName=DNS:other.example");
    make_cert("unknown-ca", "stranger", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    make_cert("late-ca", "latecomer", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    std::ifstream ca(dir / "trusted.pem");
    std::stringstream pem;
    pem << ca.rdbuf();
    trusted_roots::add_for_tests(pem.str());
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  static void run(const std::string& command) {
    // The word is printed only if each step of the && chain succeeded, so a failed openssl call
    // shows up as a missing line, with the command in the message.
    kestrin_test::ChildProcess child({"sh", "-c", command + " >/dev/null 2>&1 && echo done"});
    ASSERT_EQ(child.read_line(std::chrono::seconds(30)), "done") << command;
  }
  static void make_ca(const std::string& name) {
    // -nodes leaves the key unencrypted, so no passphrase prompt can block the run.
    run("cd " + dir.string() + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-keyout " + name + ".key -out " + name + ".pem -subj /CN=" + name + "-test-ca");
  }
  static void make_cert(const std::string& name, const std::string& ca, const std::string& san) {
    // printf expands the escaped line breaks into a two-line extension file: the alternative names
    // and the serverAuth usage. The host is matched against those names; the CN is just the file
    // name.
    run("cd " + dir.string() + " && printf '%s\\nextendedKeyUsage=serverAuth\\n' '" + san + "' > " + name +
        ".ext && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
        ".key -out " + name + ".csr -subj /CN=" + name + " && openssl x509 -req -in " + name + ".csr -CA " + ca +
        ".pem -CAkey " + ca + ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".pem");
  }
  static kestrin_test::HttpPeer serve(const std::string& name) {
    return kestrin_test::HttpPeer((dir / (name + ".pem")).string(), (dir / (name + ".key")).string());
  }
  // Returns the KitError a GET throws. A call that succeeds comes back as Timeout with "no error",
  // which the callers, who look for Network, count as a failure of the test.
  static KitError error_of(const std::string& url) {
    try {
      exchange("GET", url, {}, {});
    } catch (const KitError& e) {
      return e;
    }
    return KitError{KitError::Timeout{"no error"}};
  }

  static inline fs::path dir;
};

TEST_F(HttpTlsTest, TrustedCertificateForTheHostIsAccepted) {
  auto peer = serve("good");
  Answer a = exchange("GET", peer.base("https") + "/status/200?body=secure", {}, {});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "secure");
  EXPECT_EQ(exchange("GET", peer.base("https", "localhost") + "/status/201", {}, {}).status, 201);
}

TEST_F(HttpTlsTest, UntrustedAuthorityOrOtherHostFailsWithNetwork) {
  auto stranger = serve("unknown-ca");
  auto wrong_host = serve("wrong-host");
  for (const auto& url : {stranger.base("https") + "/status/200", wrong_host.base("https") + "/status/200"}) {
    KitError e = error_of(url);
    EXPECT_TRUE(std::holds_alternative<KitError::Network>(e.value)) << url << ": " << e.display();
  }
}

// Connections parse the roots once between them, not each its own handshake; an authority added later is parsed
// in and trusted from then on.
TEST_F(HttpTlsTest, NewConnectionsShareOneParsedStoreThatTakesInAddedAuthorities) {
  auto good = serve("good");
  auto late = serve("late-ca");
  Limits fresh_connection;
  // Without this a later call could reuse the first connection, make no handshake, and leave the
  // parse count unchanged for the wrong reason.
  fresh_connection.unshared_connection = true;
  EXPECT_EQ(exchange("GET", good.base("https") + "/status/200", {}, {}, fresh_connection).status, 200);
  // Read after the first exchange, which may itself have parsed a store; the five that follow must
  // add none.
  const std::size_t parsed = trusted_roots::stores_parsed();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(exchange("GET", good.base("https") + "/status/200", {}, {}, fresh_connection).status, 200);
  }
  EXPECT_EQ(trusted_roots::stores_parsed(), parsed);
  // Refused first, so that the success further down can only come from the added authority.
  EXPECT_TRUE(std::holds_alternative<KitError::Network>(error_of(late.base("https") + "/status/200").value));

  std::ifstream ca(dir / "latecomer.pem");
  std::stringstream pem;
  pem << ca.rdbuf();
  trusted_roots::add_for_tests(pem.str());
  EXPECT_EQ(exchange("GET", late.base("https") + "/status/204", {}, {}, fresh_connection).status, 204);
  // Two exchanges after the addition but one parse more: the new store is shared as well, and it
  // still holds the earlier authority.
  EXPECT_EQ(exchange("GET", good.base("https") + "/status/200", {}, {}, fresh_connection).status, 200);
  EXPECT_EQ(trusted_roots::stores_parsed(), parsed + 1);
}

// A token and a body sent over TLS and echoed back: no block freed during the exchange holds either, OpenSSL's
// record buffers included (released between records and at the connection's end), on a shared connection and on
// one closed at the end of its exchange.
TEST_F(HttpTlsTest, NoPlaintextEitherWayStaysInAFreedBlock) {
  if (!kestrin_test::FreedBlocks::available()) GTEST_SKIP() << "this build's allocator reuses blocks unzeroed";
  auto peer = serve("good");
  for (const bool unshared : {false, true}) {
    // One letter differs between the rounds, so what the first round leaves behind cannot be taken
    // for the second round's token.
    const std::string token = std::string("st-tls-token-") + (unshared ? "u" : "s") + "-5f0c2e9a7b1d4c83a6e2";
    const std::string body = std::string(R"({"secret":"tls-body-)") + (unshared ? "u" : "s") + R"(-8e41b07c2d95f3a6"})";
    const Pairs headers = {{"x-session-token", token}};
    Limits limits;
    limits.unshared_connection = unshared;
    const std::string url = peer.base("https") + "/echo";
    std::optional<kestrin_test::FreedBlocks> watch;
    // Started only now, so that the temporaries freed while the token, body and URL were put
    // together are not counted.
    watch.emplace();
    {
      // The inner scope destroys the answer, whose body repeats the token, before the watch stops,
      // so the answer's own memory is examined too.
      const Answer answer = exchange("POST", url, headers, std::string_view(body), limits);
      EXPECT_EQ(answer.status, 200);
      EXPECT_NE(std::string_view(answer.body).find(token), std::string_view::npos);
    }
    watch->stop();
    EXPECT_FALSE(watch->held(token)) << "unshared " << unshared << ": the token is in "
                                     << watch->blocks_holding(std::span(reinterpret_cast<const unsigned char*>(token.data()), token.size()))
                                     << " of " << watch->blocks() << " freed blocks";
    // Offset 11 skips the opening brace, the key and the quote before the value, and the 26
    // characters from there are secret text: it is found even where the JSON around it is gone.
    EXPECT_FALSE(watch->held(std::string_view(body).substr(11, 26))) << "unshared " << unshared;
  }
}

}  // namespace
}  // namespace vesk::kit::http
