// The compact list of lines the phone book editor keeps: it must behave like a vector of strings.
#include "server/linelist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ringcast::server::LineList;

namespace {

using namespace std::string_literals;

TEST(LineList, KeepsEveryLineAsGivenEmptyLinesAndNulBytesIncluded) {
    const std::vector<std::string> lines = {"", "\"49\",\"30\",\"1\",\"A\"", "a\0b"s, "", "\xFC"};
    const LineList list(lines);
    ASSERT_EQ(list.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(list[i], lines[i]) << i;
    EXPECT_EQ(list.back(), "\xFC");
    EXPECT_TRUE(list == lines);
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), lines);
    EXPECT_TRUE(LineList().empty());
    EXPECT_TRUE(LineList() == std::vector<std::string>{});
}

TEST(LineList, ErasingAnyLineKeepsTheOthersInOrder) {
    const std::vector<std::string> lines = {"eins", "", "drei", "vier"};
    for (std::size_t gone = 0; gone < lines.size(); ++gone) {
        LineList list(lines);
        list.erase(gone);
        std::vector<std::string> expected = lines;
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(gone));
        EXPECT_TRUE(list == expected) << "erased " << gone << ": " << list;
        list.push_back("neu");
        expected.push_back("neu");
        EXPECT_TRUE(list == expected) << "erased " << gone << ": " << list;
    }
}

TEST(LineList, EqualityComparesLinesNotJustTheirText) {
    // The same bytes split differently are different lists.
    EXPECT_FALSE(LineList(std::vector<std::string>{"ab", "c"}) ==
                 LineList(std::vector<std::string>{"a", "bc"}));
    EXPECT_FALSE(LineList(std::vector<std::string>{"a", ""}) == std::vector<std::string>{"a"});
    EXPECT_TRUE(LineList(std::vector<std::string>{"a", "bc"}) ==
                LineList(std::vector<std::string>{"a", "bc"}));
}

} // namespace
