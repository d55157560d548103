// A throw-away certificate authority and server certificates made with the openssl command, in a folder of their
// own: what a test's TLS peer presents, and what the test adds to the trusted roots.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include "tests/support/temp_folder.h"

namespace kestrin_test {

class TestPki {
 public:
  void make_authority(const std::string& name) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
        " -keyout " + path(name + ".key") + " -out " + path(name + ".crt"));
  }
  // Gives the certificate and key paths of a server certificate for `alt_names`, issued by `authority`.
  std::pair<std::string, std::string> make_server(const std::string& name, const std::string& authority,
                                                  const std::string& alt_names) {
    std::ofstream(path(name + ".ext")) << "subjectAltName=" << alt_names << "\nbasicConstraints=CA:FALSE\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " +
        path(name + ".key") + " -out " + path(name + ".csr"));
    run("openssl x509 -req -days 2 -in " + path(name + ".csr") + " -CA " + path(authority + ".crt") + " -CAkey " +
        path(authority + ".key") + " -CAcreateserial -extfile " + path(name + ".ext") + " -out " +
        path(name + ".crt"));
    return {path(name + ".crt"), path(name + ".key")};
  }
  std::string certificate(const std::string& name) { return testing_support::slurp(dir_ / (name + ".crt")); }

 private:
  static void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }
  std::string path(const std::string& file) const { return (dir_ / file).string(); }

  testing_support::TempFolder dir_;
};

}  // namespace kestrin_test
