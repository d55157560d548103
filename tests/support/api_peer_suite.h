// A test suite that shares one scripted API peer among its tests and resets it before each one.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/api_peer.h"

namespace kestrin_test {

class ApiPeerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new ApiPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { peer_->reset(); }

  static inline ApiPeer* peer_ = nullptr;
};

}  // namespace kestrin_test
