#pragma once
// A service with one watch folder (`<tmp>/watch`, account "main" bound to
// "UC1"), a clock the test drives, and helpers that drop files into the
// inbox and read the journal.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "folders/folder_workflow.h"
#include "service/service_fixture.h"

namespace vu::folders::testing_support {

using text::Json;
namespace fs = std::filesystem;

inline constexpr const char* kCaption = "00:01.000 --> 00:02.000\nHello\n";

class FolderTest : public service::testing_support::ServiceTest {
 protected:
  FolderTest() {
    root_ = dir_ / "watch";
    authorize("main", "UC1");
    watch({});
  }

  // Saves the configuration with one watch; `fields` override its defaults.
  void watch(const Json& fields, const Json& templates = nullptr) {
    if (!templates.is_null()) service().templates().save({{"templates", templates}});
    Json entry = {{"id", "w1"},           {"root", root_.string()},
                  {"account", "main"},    {"enabled", true},
                  {"stable_seconds", 10}, {"defaults", {{"made_for_kids", false}}}};
    for (const auto& item : fields.items()) entry[item.key()] = item.value();
    Json doc = config::default_config();
    doc["channels"] = {{"main", Json::object()}};
    doc["watches"] = Json::array({entry});
    service().config().save(doc);
  }

  fs::path inbox() const { return root_ / "inbox"; }
  void drop(const std::string& name, const std::string& content = "video bytes") {
    fs::create_directories(inbox());
    vu::testing::write_file(inbox() / name, content);
  }
  const FolderWorkflow& folders() { return service().folders(); }
  void scan() { folders().scan(); }
  // Two scans `stable_seconds` apart: what is stable gets claimed.
  void settle() {
    scan();
    clock_.advance(10);
    scan();
  }
  std::vector<Json> intakes() {
    return store().transact([](store::Connection& db) { return db.query("SELECT * FROM intakes ORDER BY rowid"); });
  }
  std::vector<Json> tasks() {
    return store().transact([](store::Connection& db) { return db.query("SELECT * FROM targets ORDER BY rowid"); });
  }
  // The names in a folder, sorted; empty when it does not exist.
  std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

}  // namespace vu::folders::testing_support
