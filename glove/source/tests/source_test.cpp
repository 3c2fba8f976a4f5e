// Glove source identifiers: the three constructors, their refusals in
// order, and the side texts.
#include "glove/source/source.hpp"

#include <gtest/gtest.h>

namespace movra {
namespace {

std::string parse_error(const char* text) {
  auto parsed = GloveSource::parse(SourceId::create(text).value());
  return parsed ? "ok" : parsed.error().message();
}

TEST(GloveSource, BuildsTheTextForm) {
  auto named = GloveSource::create("main", GloveSide::Left).value();
  EXPECT_EQ(named.id().text(), "glove.main.left");
  EXPECT_EQ(named.name(), "main");
  EXPECT_EQ(named.side(), GloveSide::Left);

  auto unnamed = GloveSource::create(std::nullopt, GloveSide::Right).value();
  EXPECT_EQ(unnamed.id().text(), "glove.~.right");
  EXPECT_EQ(unnamed.name(), std::nullopt);

  auto bare = GloveSource::unsided(std::nullopt).value();
  EXPECT_EQ(bare.id().text(), "glove.~.~");
  EXPECT_EQ(bare.side(), std::nullopt);
  EXPECT_EQ(GloveSource::unsided("main")->id().text(), "glove.main.~");
}

TEST(GloveSource, RefusesNames) {
  struct Case {
    std::optional<std::string> name;
    std::string message;
  };
  const Case cases[] = {
      {"", "glove source name must not be empty or ~"},
      {"~", "glove source name must not be empty or ~"},
      {"a.b", "invalid glove source name"},
      {"a b", "invalid glove source name"},
      {"a\tb", "invalid glove source name"},
      {"a\u3000b", "invalid glove source name"},
      {"a/b", "invalid identifier segment: glove.a/b.left"},
  };
  for (const Case& c : cases) {
    auto sided = GloveSource::create(c.name, GloveSide::Left);
    ASSERT_FALSE(sided) << *c.name;
    EXPECT_EQ(sided.error().message(), c.message);
    EXPECT_EQ(sided.error().cause(), nullptr);
    auto unsided = GloveSource::unsided(c.name);
    ASSERT_FALSE(unsided) << *c.name;
    if (*c.name != "a/b") {
      EXPECT_EQ(unsided.error().message(), c.message);
    }
  }
  EXPECT_EQ(GloveSource::unsided("a/b").error().message(), "invalid identifier segment: glove.a/b.~");
}

TEST(GloveSource, ParsesAndReportsTheFirstBrokenRule) {
  auto parsed = GloveSource::parse(SourceId::create("glove.main.left").value()).value();
  EXPECT_EQ(parsed.name(), "main");
  EXPECT_EQ(parsed.side(), GloveSide::Left);
  auto neither = GloveSource::parse(SourceId::create("glove.~.~").value()).value();
  EXPECT_EQ(neither.name(), std::nullopt);
  EXPECT_EQ(neither.side(), std::nullopt);
  EXPECT_EQ(std::move(neither).into_source_id().text(), "glove.~.~");

  const std::pair<const char*, const char*> cases[] = {
      {"glove.main", "glove source side is required"},
      {"glove", "glove source side is required"},
      {"glove.main.LEFT", "glove source side must be left, right, or ~"},
      {"x.y.up", "glove source side must be left, right, or ~"},
      {"glove.a.b.left", "glove source side must be left, right, or ~"},
      {"hand.main.left", "glove source must be glove.<name-or-~>.<side-or-~>"},
      {"glove..left", "glove source must be glove.<name-or-~>.<side-or-~>"},
      {"glove.a.left.x", "glove source must be glove.<name-or-~>.<side-or-~>"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << text;
}

TEST(GloveSide, TextsAndSettingsObject) {
  EXPECT_EQ(parse_glove_side("left"), GloveSide::Left);
  EXPECT_EQ(parse_glove_side("right"), GloveSide::Right);
  for (const char* text : {"Left", " left", "~", ""}) EXPECT_EQ(parse_glove_side(text), std::nullopt) << text;
  EXPECT_EQ(json::Value(glove_side_value(GloveSide::Right)).dump(), R"({"side":"right"})");
  const json::Value none(glove_side_value(std::nullopt));
  EXPECT_TRUE(none.is_object());
  EXPECT_EQ(none.dump(), "{}");
}

}  // namespace
}  // namespace movra
