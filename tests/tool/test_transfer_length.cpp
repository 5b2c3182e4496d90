// The rule that chooses the stream's bulk transfer length from the camera's line rate, held
// to the cases that the Python package's rule is held to as well.
#include "camera/transfer_length.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

nlohmann::json cases(const char* kind)
{
    std::ifstream file(KELVANE_TRANSFER_LENGTH_CASES);
    return nlohmann::json::parse(file).at(kind);
}

TEST(TransferLength, FollowsTheRuleForEveryCase)
{
    for (const auto& c : cases("lengths"))
        EXPECT_EQ(kelvane_tool::transfer_length_for(c.at("lines_per_second"), c.at("line_bytes")), c.at("length"))
            << c.at("why");
}

TEST(TransferLength, AStreamsLengthServesARateOrNot)
{
    for (const auto& c : cases("serves"))
        EXPECT_EQ(kelvane_tool::transfer_length_serves(c.at("length"), c.at("lines_per_second"), c.at("line_bytes")),
                  c.at("serves").get<bool>())
            << c.at("why");
}

TEST(TransferLength, AGivenLengthIsKeptAndTheRateIsTheIntegrationTimes)
{
    EXPECT_FALSE(kelvane_tool::transfer_length_before_open(8192, 77, 4096).automatic);
    EXPECT_EQ(kelvane_tool::transfer_length_before_open(8192, 77, 4096).length, 8192);
    const auto chosen = kelvane_tool::transfer_length_before_open(0, 77, 4096);
    EXPECT_EQ(chosen.length, 524288);
    EXPECT_NEAR(chosen.lines_per_second, 12987.0, 0.5);
}

} // namespace
