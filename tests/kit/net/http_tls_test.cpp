#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/http_peer.h"
#include "kit/net/http.h"
#include "kit/kit_error.h"
#include "kit/net/trusted_roots.h"

namespace vesk::kit::http {
namespace {

namespace fs = std::filesystem;

// Two authorities made with the openssl command: "trusted" is added to the
// client's roots for these tests only, "stranger" never is.
class HttpTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = fs::temp_directory_path() / ("kestrin-tls-" + std::to_string(getpid()));
    fs::create_directories(dir);
    make_ca("trusted");
    make_ca("stranger");
    make_cert("good", "trusted", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    make_cert("wrong-host", "trusted", "subjectAltName=DNS:other.example");
    make_cert("unknown-ca", "stranger", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    std::ifstream ca(dir / "trusted.pem");
    std::stringstream pem;
    pem << ca.rdbuf();
    trusted_roots::add_for_tests(pem.str());
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  static void run(const std::string& command) {
    kestrin_test::ChildProcess child({"sh", "-c", command + " >/dev/null 2>&1 && echo done"});
    ASSERT_EQ(child.read_line(std::chrono::seconds(30)), "done") << command;
  }
  static void make_ca(const std::string& name) {
    run("cd " + dir.string() + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-keyout " + name + ".key -out " + name + ".pem -subj /CN=" + name + "-test-ca");
  }
  static void make_cert(const std::string& name, const std::string& ca, const std::string& san) {
    run("cd " + dir.string() + " && printf '%s\\nextendedKeyUsage=serverAuth\\n' '" + san + "' > " + name +
        ".ext && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
        ".key -out " + name + ".csr -subj /CN=" + name + " && openssl x509 -req -in " + name + ".csr -CA " + ca +
        ".pem -CAkey " + ca + ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".pem");
  }
  static kestrin_test::HttpPeer serve(const std::string& name) {
    return kestrin_test::HttpPeer((dir / (name + ".pem")).string(), (dir / (name + ".key")).string());
  }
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

}  // namespace
}  // namespace vesk::kit::http
