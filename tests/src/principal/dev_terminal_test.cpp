// The developer terminal without a network: known_hosts lines, key comparison, the gateway check with its trust on
// first use, the command queue and the pane's sink, and an open without an endpoint.
#include "src/principal/dev_terminal.h"

#include <gtest/gtest.h>

#include "kit/crypto/base64.h"
#include "tests/support/dev_terminal_support.h"
#include "tests/support/failing_read.h"
#include "tests/support/temp_folder.h"

namespace {

namespace dt = kestrin::dev_terminal;
using testing_support::slurp;

// An ed25519 key as a server presents it, with its OpenSSH text.
dt::PresentedKey ed25519_key(std::uint8_t fill) {
  // The explicit length 19 matters because the literal holds zero bytes that would otherwise end
  // it at once. It covers a four-byte length of 11, the 11 letters of the type name, and a
  // four-byte length of 32 (0x20); the 32 key bytes follow.
  std::string blob("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  blob.append(32, static_cast<char>(fill));
  return {"ssh-ed25519", blob};
}
// Encodes the whole blob, type name included, which is the second field of an OpenSSH key line.
std::string b64(const dt::PresentedKey& key) { return vesk::kit::base64::encode(std::string_view(key.blob)); }

TEST(DevTerminalHosts, KnownHostsNameIsBareOnlyOnPort22) {
  EXPECT_EQ(dt::known_hosts_name("gw", 22), "gw");
  EXPECT_EQ(dt::known_hosts_name("gw", 2222), "[gw]:2222");
}

TEST(DevTerminalHosts, KnownHostKeyTakesTheFirstExactNameWithAKey) {
  const std::string ed = "AAAAC3NzaC1lZDI1NTE5AAAAIOhTUNmNnH8Q7ZLAFXTFB6yKYudyKzOH0PGOLeXXtc6n";
  // The commented line is passed over, the second matches through its name list, and the third
  // would match too but comes later. The words after the key are not part of the result.
  const std::string three = "# gw ssh-ed25519 " + ed + "\nother,[gw]:2222 ssh-ed25519 " + ed +
                            " comment here\n[gw]:2222 ssh-rsa AAAAB3NzaC1yc2E\n";
  struct Row {
    std::string text;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> key;
  };
  // On port 22 the wanted name is the bare gw, so the bracketed lines do not count. A name without
  // a key, or with a type but no data, is skipped and the search goes on. Tabs, double spaces and
  // a carriage return are separators, and the answer is joined by one space. Case, wildcards and
  // hashed names do not match, while empty names in a list do no harm.
  const std::vector<Row> rows = {
      {three, "gw", 2222, "ssh-ed25519 " + ed},
      {three, "gw", 22, std::nullopt},
      {"gw\ngw ssh-ed25519 " + ed + "\n", "gw", 22, "ssh-ed25519 " + ed},
      {"gw ssh-ed25519\r\ngw\tssh-rsa  KEY\r\n", "gw", 22, "ssh-rsa KEY"},
      {"GW ssh-ed25519 K\n*.gw ssh-ed25519 K\n|1|hash ssh-ed25519 K\n", "gw", 22, std::nullopt},
      {"  \n\n#x\n", "gw", 22, std::nullopt},
      {"a,,gw, ssh-ed25519 K", "gw", 22, "ssh-ed25519 K"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(dt::known_host_key(row.text, row.host, row.port), row.key) << row.text;
  }
}

TEST(DevTerminalHosts, SameKeyComparesTypeAndDataOnly) {
  const auto key = ed25519_key(7);
  struct Row {
    std::string text;
    bool same;
  };
  // Leading blanks, a comment and the line end are ignored. The eight-letter cut decodes to six
  // bytes, the length field and the start of the type name, so good base64 alone is not enough.
  const std::vector<Row> rows = {
      {"ssh-ed25519 " + b64(key), true},
      {"  ssh-ed25519 " + b64(key) + " a comment \n", true},
      {"ssh-ed25519 " + b64(ed25519_key(8)), false},
      {"ssh-rsa " + b64(key), false},
      {"ssh-ed25519", false},
      {"ssh-ed25519 not*base64", false},
      {"ssh-ed25519 " + b64(key).substr(0, 8), false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(dt::same_key(key, row.text), row.same) << row.text;
  // A blob whose own type differs from the line's word does not read as that key.
  const dt::PresentedKey odd{"ssh-rsa", key.blob};
  EXPECT_FALSE(dt::same_key(odd, "ssh-rsa " + b64(key)));
}

class DevTerminalGateway : public testing::Test {
 protected:
  // Each call builds a new Gateway, so in these tests one check passes what it learned to the next
  // through the file at hosts_.
  dt::Gateway gateway(std::optional<std::string> pinned, std::uint16_t port = 2222) {
    return dt::Gateway{"gw", hosts_, std::move(pinned), port};
  }
  testing_support::TempFolder dir_;
  // Declared after dir_ because its initialiser uses dir_. The machine folder is not created here,
  // so a first check has to make it before it can write.
  std::filesystem::path hosts_ = dir_.path() / "machine" / "known_hosts";
};

TEST_F(DevTerminalGateway, TrustOnFirstUseAppendsOneLineThenHoldsToIt) {
  const auto first = ed25519_key(1);
  EXPECT_TRUE(gateway(std::nullopt).check_server_key(first, false));
  EXPECT_EQ(slurp(hosts_), "[gw]:2222 ssh-ed25519 " + b64(first) + "\n");
  // The same key again matches the stored line, so no second line is added.
  EXPECT_TRUE(gateway(std::nullopt).check_server_key(first, false));
  // Another key for a name already listed is refused, and the file keeps its one line.
  EXPECT_FALSE(gateway(std::nullopt).check_server_key(ed25519_key(2), false));
  EXPECT_EQ(slurp(hosts_), "[gw]:2222 ssh-ed25519 " + b64(first) + "\n");

  // Port 22 is looked up as gw, a different name from [gw]:2222, so key 3 counts as a first use
  // and is appended below the old line.
  EXPECT_TRUE(gateway(std::nullopt, 22).check_server_key(ed25519_key(3), false));
  EXPECT_EQ(slurp(hosts_), "[gw]:2222 ssh-ed25519 " + b64(first) + "\ngw ssh-ed25519 " + b64(ed25519_key(3)) + "\n");
}

TEST_F(DevTerminalGateway, APinnedKeyAloneDecides) {
  std::filesystem::create_directories(hosts_.parent_path());
  testing_support::put(hosts_, "[gw]:2222 ssh-ed25519 " + b64(ed25519_key(1)) + "\n");
  // Key 1 is listed in the file, yet the pin names key 2, so the listing does not help it.
  EXPECT_FALSE(gateway("ssh-ed25519 " + b64(ed25519_key(2))).check_server_key(ed25519_key(1), false));
  // The reverse case: key 2 is accepted against the file's own line, and the word after the pinned
  // key is ignored.
  EXPECT_TRUE(gateway("ssh-ed25519 " + b64(ed25519_key(2)) + " pinned").check_server_key(ed25519_key(2), false));
  EXPECT_FALSE(gateway("garbage").check_server_key(ed25519_key(2), false));
}

TEST_F(DevTerminalGateway, ACertificateIsRefusedAndNothingIsWritten) {
  // There is no pin and no file, the state in which a plain key would be taken on first use, so
  // the certificate flag alone causes the refusal.
  EXPECT_FALSE(gateway(std::nullopt).check_server_key(ed25519_key(1), true));
  EXPECT_FALSE(std::filesystem::exists(hosts_));
}

TEST_F(DevTerminalGateway, AnUnwritableFileStillTrustsTheKeyOnce) {
  // A regular file stands where the parent folder would have to be, so the line cannot be written.
  // The check still answers true.
  testing_support::put(dir_.path() / "file", "");
  const dt::Gateway blocked{"gw", dir_.path() / "file" / "known_hosts", std::nullopt, 22};
  EXPECT_TRUE(blocked.check_server_key(ed25519_key(1), false));
}

// A known_hosts file that is there but fails to read on disk is no empty list: no key is trusted on first use,
// and the file is not written over. A pinned key still decides alone.
TEST_F(DevTerminalGateway, AListThatCannotBeReadTrustsNoKey) {
  using testing_support::FailingRead;
  // Both kinds use the same path in turn, so the second round replaces what the first left there.
  for (const FailingRead kind : {FailingRead::Folder, FailingRead::Eio}) {
    SCOPED_TRACE(testing_support::name_of(kind));
    std::filesystem::create_directories(hosts_.parent_path());
    testing_support::make_failing_read(hosts_, kind);
    EXPECT_FALSE(gateway(std::nullopt).check_server_key(ed25519_key(1), false));
    EXPECT_TRUE(gateway("ssh-ed25519 " + b64(ed25519_key(1))).check_server_key(ed25519_key(1), false));
    // symlink_status looks at the path itself and does not follow a link. The folder must still be
    // a folder and the link still a link, so neither was replaced by a new list.
    EXPECT_EQ(std::filesystem::is_directory(std::filesystem::symlink_status(hosts_)), kind == FailingRead::Folder);
    EXPECT_EQ(std::filesystem::is_symlink(hosts_), kind == FailingRead::Eio);
  }
}

TEST(DevTerminalQueue, SendsKeepOrderUntilTheQueueCloses) {
  auto commands = std::make_shared<dt::Commands>();
  ASSERT_GE(commands->wake_fd(), 0);
  // The sender and the direct send below share one queue, so take() must return all three commands
  // in the order of the calls.
  dt::Sender sender(commands);
  const std::uint8_t keys[] = {'l', 's'};
  EXPECT_TRUE(sender.input(keys));
  sender.resize(120, 40);
  EXPECT_TRUE(commands->send(dt::Cmd{dt::Cmd::Stop{}}));
  // A sender built over a queue passes its commands on and keeps no record of its own.
  EXPECT_TRUE(sender.recorded().empty());
  const auto taken = commands->take();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(std::get<dt::Cmd::Input>(taken[0].value).bytes, std::vector<std::uint8_t>({'l', 's'}));
  EXPECT_EQ(std::get<dt::Cmd::Resize>(taken[1].value).cols, 120u);
  EXPECT_EQ(std::get<dt::Cmd::Resize>(taken[1].value).rows, 40u);
  EXPECT_TRUE(std::holds_alternative<dt::Cmd::Stop>(taken[2].value));
  commands->close();
  // After close the sender reports the refusal, and the empty take() below shows that the refused
  // bytes were not queued.
  EXPECT_FALSE(sender.input(keys));
  EXPECT_TRUE(commands->take().empty());
}

TEST(DevTerminalOpen, WithoutAnEndpointFailsAndStartsNothing) {
  auto pane = kestrin::VtPane::create(80, 24);
  auto ear = std::make_shared<kestrin_test::TerminalEar>();
  try {
    kestrin::DevTerminal::open(std::nullopt, pane, ear);
    // Reached only if open returned; FAIL then ends the test.
    FAIL() << "opened";
  } catch (const kestrin::KestrinError& e) {
    const auto* invalid = std::get_if<kestrin::KestrinError::InvalidInput>(&e.value);
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->detail, "no_certificate");
  }
  // The name has 15 characters, the longest thread name Linux keeps. The failure comes as an
  // exception alone: no worker thread is left and the ear hears nothing.
  EXPECT_EQ(kestrin_test::threads_named("vesk-dev-termin"), 0);
  EXPECT_TRUE(ear->events().empty());
}

TEST(DevTerminalOpen, AnUnreadableCertificateEndsTheTerminalWithItsText) {
  auto pane = kestrin::VtPane::create(80, 24);
  auto ear = std::make_shared<kestrin_test::TerminalEar>();
  dt::Endpoint endpoint;
  endpoint.gateway_host = "127.0.0.1";
  endpoint.certificate = "x";
  // Unlike a missing endpoint, a bad certificate does not throw here. The caller gets a terminal
  // that is already closed or closes itself, and the reason reaches the ear as its single event.
  auto terminal = kestrin::DevTerminal::open(endpoint, pane, ear);
  EXPECT_EQ(ear->closed(), std::string(dt::kNoAccess));
  EXPECT_EQ(ear->events(), std::vector<std::string>({"closed"}));
  EXPECT_FALSE(terminal->input({'a'}));
  EXPECT_FALSE(terminal->is_open());
  // The pane keeps the terminal's sink, which now refuses.
  EXPECT_FALSE(pane->type_text("ls", true));
}

}  // namespace
