/*
 * Checks how data from the device is labelled: which compartment a resource falls into, which
 * taint a function's data carries, and how path rules and labels read and write as JSON. The
 * compartment is worked out from the rules alone and handed to the label as plain text, so the two
 * are tested apart. Written labels are compared byte for byte and refusals with their column, so a
 * changed field order or error position fails here.
 */
#include <gtest/gtest.h>

#include "kit/device-caps/label.h"
#include "kit/json/json.h"
#include "tests/kit/device-caps/helpers.h"
#include "tests/support/error_detail.h"

namespace vesk::kit::device_caps {
namespace {

// The longest matching folder wins, measured on the rule as written: "/home/a/" has 8 characters
// and beats "/home/a" with 7, and "//////" with 6 beats "/home" with 5. On equal length the later
// rule wins. Only files and folders are matched; a link, a text or the clipboard takes the default
// even when its text looks like a path.
TEST(DeviceCapsLabel, Compartments) {
  struct Row {
    std::string name;
    std::vector<PathRule> rules;
    Resource res;
    std::string want;
  };
  const Resource file = Resource::File{"/home/a/work/x.txt"};
  const std::vector<Row> rows = {
      {"longer folder wins", {{"/home/a", "A"}, {"/home/a/work", "W"}}, file, "W"},
      {"longer folder wins in any order", {{"/home/a/work", "W"}, {"/home/a", "A"}}, file, "W"},
      {"a trailing slash counts", {{"/home/a/", "X"}, {"/home/a", "Y"}}, Resource::File{"/home/a/b"}, "X"},
      {"the later of equal folders", {{"/home/a", "first"}, {"/home/a", "second"}}, file, "second"},
      {"no prefix without a separator", {{"/home/a", "A"}}, Resource::File{"/home/ab"}, "default"},
      {"the folder itself", {{"/home/a", "A"}}, Resource::File{"/home/a"}, "A"},
      {"slash", {{"/", "root"}}, Resource::File{"/x"}, "root"},
      {"only slashes", {{"///", "root"}, {"/home/a", "A"}}, Resource::File{"/x"}, "root"},
      {"only slashes are longer than /home", {{"/home", "H"}, {"//////", "S"}}, Resource::File{"/home/x"}, "S"},
      {"case-sensitive", {{"/Home/a", "A"}}, file, "default"},
      {"a folder's root", {{"/home/a/work", "W"}}, Resource::Folder{"/home/a/work", "q"}, "W"},
      {"url", {{"/", "root"}}, Resource::Url{"https://x/home/a"}, "default"},
      {"text", {{"/", "root"}}, Resource::Text{"/home/a"}, "default"},
      {"clipboard", {{"/", "root"}}, Resource::Clipboard{}, "default"},
      {"no rules", {}, file, "default"},
  };
  for (const auto& row : rows) EXPECT_EQ(compartment_for(row.res, "default", row.rules), row.want) << row.name;
}

TEST(DeviceCapsLabel, LabelsAndTaintByTier) {
  std::vector<std::string> taints;
  // Labelling does not check that the resource fits the function, so the clipboard can stand in
  // for every row. The expected list also pins the order of the table.
  for (const auto& f : function::table())
    taints.push_back(std::string(f.name) + " " +
                     std::string(as_str(label::label("dev", f, Resource::Clipboard{}, "c", "h").taint)));
  EXPECT_EQ(taints, (std::vector<std::string>{
                        "device.files.search none", "device.link.open none", "device.clipboard.write none",
                        "device.files.read device_data", "device.clipboard.read device_data",
                        "device.recordings.fetch device_data", "device.index.query none",
                        "device.files.write device_data", "device.mail.search device_data",
                        "device.mail.read device_data", "device.mail.draft device_data",
                        "device.screen.view device_data", "device.input.control device_data"}));

  const Label l = label::label("abc", *function::function("device.files.read"), Resource::File{"/d/a.txt"}, "work",
                               std::string(64, 'f'));
  EXPECT_EQ(l, (Label{"abc", "device.files.read", "/d/a.txt", "work", Taint::device_data, std::string(64, 'f')}));
  const std::string text = json::to_text(l);
  EXPECT_EQ(text, R"({"acting_device":"abc","cap":"device.files.read","subject":"/d/a.txt","compartment":"work","taint":"device_data","sha256":")" +
                      std::string(64, 'f') + "\"}");
  EXPECT_EQ(json::from_text<Label>(text), l);
}

TEST(DeviceCapsLabel, JsonReading) {
  // Keys may come in either order, and the unknown key `note` is skipped.
  EXPECT_EQ(json::from_text<std::vector<PathRule>>(R"([{"compartment":"W","folder":"/w","note":1},{"folder":"/","compartment":"R"}])"),
            (std::vector<PathRule>{{"/w", "W"}, {"/", "R"}}));
  // A missing field is reported at the closing brace of its object (column 16), a duplicate at the
  // opening quote of the second key (column 35).
  const std::pair<std::string, std::string> refused[] = {
      {R"([{"folder":"/w"}])", "missing field `compartment` at line 1, column 16"},
      {R"([{"folder":"/w","compartment":"a","folder":"/x"}])", "duplicate field `folder` at line 1, column 35"},
  };
  for (const auto& [text, detail] : refused)
    EXPECT_EQ(kestrin_test::kit_error_detail([&, &text = text] { json::from_text<std::vector<PathRule>>(text); }), detail) << text;
  // An unknown taint is refused at its value, whose opening quote is column 72, not at the end of
  // the object.
  EXPECT_EQ(kestrin_test::kit_error_detail([] {
              json::from_text<Label>(
                  R"({"acting_device":"a","cap":"c","subject":"s","compartment":"w","taint":"tainted","sha256":"h"})");
            }),
            "unknown variant, expected one of `none`, `device_data` at line 1, column 72");
  EXPECT_EQ(kestrin_test::kit_error_detail([] {
              json::from_text<Label>(R"({"acting_device":"a","cap":"c","subject":"s","compartment":"w","taint":"none"})");
            }),
            "missing field `sha256` at line 1, column 78");
}

}  // namespace
}  // namespace vesk::kit::device_caps
