// Every disk a power loss during an install, an uninstall or the recovery
// pass could leave (platform/testing/power_loss.hpp): the store opens on it,
// lists exactly the packages whose objects it holds, whole, and shows the
// store from before the operation or after it, never a mix, and after it
// once the operation returned.
#include "platform/testing/power_loss.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "algorithm-packages/catalog_store/catalog_store.hpp"
#include "algorithm-packages/manager/install.hpp"
#include "algorithm-packages/manager/manager.hpp"
#include "algorithm-packages/manager/runtime.hpp"
#include "algorithm-packages/objects/object_digest.hpp"
#include "algorithm-packages/package/testing/package_builder.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using Listing = std::set<std::string>;  // "id version" of each listed package

class PowerLossTest : public ::testing::Test {
 protected:
  platform::testing::TemporaryFolder folder_{"movra-power-loss"};
  fs::path home_ = folder_.path() / "home";
  fs::path input_ = folder_.path() / "input";

  void SetUp() override { fs::create_directories(home_); }

  fs::path add_zip(const std::string& file, const std::string& id, const std::string& version) {
    fs::create_directories(input_);
    testing::PackageBuilder::standard(id, version)
        .file("resources/extra.txt", id + " " + version)
        .write_zip(input_ / file);
    return input_ / file;
  }

  AlgorithmPackageManager open(const fs::path& home) {
    auto manager = AlgorithmPackageManager::open_in(home, "glove");
    if (!manager) throw std::runtime_error(manager.error().message());
    return std::move(*manager);
  }

  // The store's listing after opening it on `home`, checked against its
  // objects: each listed package's object re-hashes to its digest, and
  // objects/ holds nothing else.
  Listing checked_listing(const fs::path& home) {
    auto manager = AlgorithmPackageManager::open_in(home, "glove");
    EXPECT_TRUE(manager) << manager.error().message();
    if (!manager) return {"(no store)"};
    auto listed = manager->list();
    EXPECT_TRUE(listed) << listed.error().message();
    auto catalog = read_primary_catalog(manager->root());
    EXPECT_TRUE(catalog) << catalog.error().message();
    if (!listed || !catalog) return {"(no listing)"};
    Listing out;
    for (const auto& entry : *listed) {
      EXPECT_EQ(entry.state, PackageState::Ready) << entry.package_id;
      out.insert(entry.package_id + " " + entry.package_version);
    }
    std::set<std::string> digests;
    for (const auto& record : catalog->payload.installations) digests.insert(record.object_digest);
    const fs::path objects = manager->root() / kObjectsFolder;
    EXPECT_EQ(platform::testing::entry_names(objects), digests);
    for (const auto& digest : digests) {
      EXPECT_EQ(compute_object_digest(objects / digest).value_or("unreadable"), digest);
    }
    return out;
  }

  // Runs `operation` (on a store of `home_` opened inside it, as each call of
  // the package interface opens one) and checks every state.
  void check(const std::function<void(const AlgorithmPackageManager&)>& operation, const Listing& before,
             const Listing& after) {
    const auto checked = platform::testing::check_power_loss_states(
        folder_.path(), [&] { operation(open(home_)); },
        [&](const fs::path& disk, const platform::testing::CrashState& state) {
          SCOPED_TRACE(state.description);
          const Listing listed = checked_listing(disk / home_.lexically_relative(folder_.path()));
          if (state.operation_returned) {
            EXPECT_EQ(listed, after) << "a finished operation is lost";
          } else {
            EXPECT_TRUE(listed == before || listed == after)
                << "half done: " << ::testing::PrintToString(listed);
          }
        });
    ASSERT_TRUE(checked) << checked.error();
  }
};

// Proves P1, P2 and P3 (docs/stores.md).
TEST_F(PowerLossTest, AFirstInstallIntoANewStore) {
  fs::remove(home_);  // the data home's folders are made by the install's opening too
  const fs::path zip = add_zip("a.zip", "pkg.a", "1.0.0");
  check(
      [&](const AlgorithmPackageManager& manager) {
        auto report = manager.install_from_archive(zip);
        ASSERT_TRUE(report) << report.error().message();
      },
      {}, {"pkg.a 1.0.0"});
}

// The two trees are durable before either is published.
// Proves P2 (docs/stores.md).
TEST_F(PowerLossTest, ABatchOfTwoPackagesIntoANewStore) {
  fs::remove(home_);
  add_zip("a.zip", "pkg.a", "1.0.0");
  add_zip("b.zip", "pkg.b", "1.0.0");
  check(
      [&](const AlgorithmPackageManager& manager) {
        auto report = manager.install_from_directory(input_);
        ASSERT_TRUE(report) << report.error().message();
      },
      {}, {"pkg.a 1.0.0", "pkg.b 1.0.0"});
}

// The operation recorded is the recovery pass itself, started on each
// disk a power loss during a batch's install left with its transaction
// unfinished; a second power loss at any point of that pass leaves a store
// that opens as the first pass would have left it.
// Proves P12 (docs/stores.md).
TEST_F(PowerLossTest, APowerLossDuringTheRecoveryPassLeavesWhatThePassWouldHaveLeft) {
  ASSERT_TRUE(open(home_).install_from_archive(add_zip("a.zip", "pkg.a", "1.0.0")));
  fs::remove_all(input_);
  add_zip("a2.zip", "pkg.a", "2.0.0");
  add_zip("b.zip", "pkg.b", "1.0.0");
  platform::testing::PowerLossRecorder install(folder_.path());
  ASSERT_TRUE(open(home_).install_from_directory(input_));
  ASSERT_TRUE(install.finish()) << "the install's recording";
  const fs::path store = AlgorithmPackageManager::open_in(home_, "glove")->root();
  const fs::path staging = fs::path(kStagingFolder);
  std::set<std::string> journals;
  for (std::size_t i = 0; i < install.states().size(); ++i) {
    if (install.states()[i].operation_returned) continue;
    platform::testing::TemporaryFolder crashed("movra-power-loss",
                                               platform::testing::power_loss_disk_parent());
    install.materialize(i, crashed.path());
    const fs::path home = crashed.path() / home_.lexically_relative(folder_.path());
    const fs::path dead = home / store.lexically_relative(home_) / staging;
    // A disk with a transaction left for the pass to settle, once for each
    // journal it can hold (each step of the batch wrote a new one): the
    // pass's work depends on the journal, and every disk would take minutes.
    std::string journal;
    if (fs::is_directory(dead)) {
      for (const auto& batch : fs::directory_iterator(dead)) {
        if (fs::exists(batch.path() / "transaction.json"))
          journal = platform::testing::read_file(batch.path() / "transaction.json");
      }
    }
    if (journal.empty() || !journals.insert(journal).second) continue;
    SCOPED_TRACE(install.states()[i].description);
    platform::testing::TemporaryFolder copy("movra-power-loss", crashed.path().parent_path());
    fs::copy(crashed.path(), copy.path(), fs::copy_options::recursive);
    const Listing settled = checked_listing(copy.path() / home_.lexically_relative(folder_.path()));
    const auto checked = platform::testing::check_power_loss_states(
        crashed.path(), [&] { (void)open(home); },
        [&](const fs::path& disk, const platform::testing::CrashState& state) {
          SCOPED_TRACE(state.description);
          EXPECT_EQ(checked_listing(disk / home_.lexically_relative(folder_.path())), settled);
        });
    ASSERT_TRUE(checked) << checked.error();
  }
  // "preparing", "promoting", its record of each promoted object, the retired
  // records and "catalog_committed": each left on some disk.
  EXPECT_GE(journals.size(), 5U);
}

// Proves P3 and P5 (docs/stores.md).
TEST_F(PowerLossTest, ABatchThatUpgradesOnePackageAndAddsAnother) {
  ASSERT_TRUE(open(home_).install_from_archive(add_zip("a.zip", "pkg.a", "1.0.0")));
  fs::remove_all(input_);
  add_zip("a2.zip", "pkg.a", "2.0.0");
  add_zip("b.zip", "pkg.b", "1.0.0");
  check(
      [&](const AlgorithmPackageManager& manager) {
        auto report = manager.install_from_directory(input_);
        ASSERT_TRUE(report) << report.error().message();
      },
      {"pkg.a 1.0.0"}, {"pkg.a 2.0.0", "pkg.b 1.0.0"});
}

// Proves P4 and P5 (docs/stores.md).
TEST_F(PowerLossTest, AnUninstall) {
  add_zip("a.zip", "pkg.a", "1.0.0");
  add_zip("b.zip", "pkg.b", "1.0.0");
  ASSERT_TRUE(open(home_).install_from_directory(input_));
  check(
      [&](const AlgorithmPackageManager& manager) {
        auto report = manager.uninstall("pkg.a", "1.0.0");
        ASSERT_TRUE(report) << report.error().message();
      },
      {"pkg.a 1.0.0", "pkg.b 1.0.0"}, {"pkg.b 1.0.0"});
}

}  // namespace
}  // namespace movra::packages
