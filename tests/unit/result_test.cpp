#include "support/result.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

namespace talvane {
namespace {

enum class Kind { none, refused, timed_out };

// A text given where a bool result is returned must not read as true, and an
// error is never taken for a value.
static_assert(!std::is_convertible_v<const char*, Result<bool>>);
static_assert(!std::is_convertible_v<std::string, Result<bool>>);
static_assert(std::is_convertible_v<bool, Result<bool>>);
static_assert(!std::is_convertible_v<std::string, Status>);
static_assert(!std::is_convertible_v<std::string, Error<>>);

Result<std::optional<std::string>> maybe(int which) {
  if (which == 0) return std::nullopt;
  if (which == 1) return std::string("text");
  return Error{"no such thing"};
}

Result<int, Kind> coded(int which) {
  if (which == 0) return 7;
  if (which == 1) return Error{Kind::refused, "refused"};
  return Error{"of no kind"};
}

Status status(bool good) {
  if (!good) return Error{"bad"};
  return {};
}

TEST(Result, ValuesAndErrorsBuildTheRightSide) {
  // An empty optional is a value, not a failure.
  Result<std::optional<std::string>> none = maybe(0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  Result<std::optional<std::string>> text = maybe(1);
  ASSERT_TRUE(text);
  EXPECT_EQ(**text, "text");
  Result<std::optional<std::string>> failed = maybe(2);
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error, "no such thing");

  EXPECT_EQ(*coded(0), 7);
  EXPECT_EQ(coded(1).code, Kind::refused);
  EXPECT_EQ(coded(1).error, "refused");
  EXPECT_EQ(coded(2).code, Kind::none);
  EXPECT_EQ(coded(2).error, "of no kind");
  // A coded failure passes on where the kind does not matter.
  Result<int> plain = coded(1);
  EXPECT_FALSE(plain);
  EXPECT_EQ(plain.error, "refused");

  EXPECT_TRUE(status(true));
  EXPECT_TRUE(status(true).error.empty());
  EXPECT_FALSE(status(false));
  EXPECT_EQ(status(false).error, "bad");
  BasicStatus<Kind> kinded = Error{Kind::timed_out, "late"};
  EXPECT_EQ(kinded.code, Kind::timed_out);
}

TEST(ResultDeathTest, ReadingTheValueOfAFailureStopsTheProcess) {
  Result<std::string> failed = Error{"the disk is gone"};
  EXPECT_DEATH((void)*failed, "failed result was read.*the disk is gone");
  EXPECT_DEATH((void)failed->size(), "the disk is gone");
  const Result<std::string>& constant = failed;
  EXPECT_DEATH((void)*constant, "the disk is gone");
}

}  // namespace
}  // namespace talvane
