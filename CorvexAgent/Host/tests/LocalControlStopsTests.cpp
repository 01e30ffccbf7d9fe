#include "CorvexAgent/Host/LocalControlStops.h"

#include <gtest/gtest.h>

using Admission = LocalControlStops::Admission;

TEST(LocalControlStops, AdmissionAfterLocalStops) {
    LocalControlStops stops;
    EXPECT_EQ(stops.admission("D", "S1"), Admission::allowed);
    EXPECT_EQ(stops.admission("D", std::nullopt), Admission::allowed);

    stops.record("D", "S1");
    EXPECT_EQ(stops.admission("D", "S1"), Admission::endedLocally);
    EXPECT_EQ(stops.admission("D", "S2"), Admission::allowed);
    EXPECT_EQ(stops.admission("D", std::nullopt), Admission::needsReconnectApproval);

    stops.record("L", std::nullopt);  // a legacy session was stopped
    EXPECT_EQ(stops.admission("L", "S1"), Admission::allowed);
    EXPECT_EQ(stops.admission("L", std::nullopt), Admission::needsReconnectApproval);
}

TEST(LocalControlStops, OneOpenQuestionPerDeviceAnsweredByItsTicket) {
    LocalControlStops stops;
    int tickets = 0;
    stops.makeTicket = [&] { return "T" + std::to_string(++tickets); };
    stops.record("D", std::nullopt);

    std::vector<std::string> calls;
    const auto first = stops.waitForApproval("D", [&](bool ok) { calls.push_back(ok ? "first yes" : "first no"); });
    const auto second = stops.waitForApproval("D", [&](bool ok) { calls.push_back(ok ? "second yes" : "second no"); });
    ASSERT_EQ(first, "T1");
    EXPECT_FALSE(second.has_value());

    stops.resolveApproval("D", "stale", true);  // an outdated answer does nothing
    EXPECT_TRUE(calls.empty());
    stops.resolveApproval("D", "T1", false);
    EXPECT_EQ(calls, std::vector<std::string>{"second no"});
    EXPECT_EQ(stops.admission("D", std::nullopt), Admission::needsReconnectApproval);

    ASSERT_EQ(stops.waitForApproval("D", [&](bool ok) { calls.push_back(ok ? "third yes" : "third no"); }), "T2");
    stops.resolveApproval("D", "T2", true);
    EXPECT_EQ(calls.back(), "third yes");
    EXPECT_EQ(stops.admission("D", std::nullopt), Admission::allowed);
}

TEST(LocalControlStops, StopOrEnrolmentDropsThePendingReplyUncalled) {
    LocalControlStops stops;
    bool called = false;
    const auto ticket = stops.waitForApproval("D", [&](bool) { called = true; });
    ASSERT_TRUE(ticket);
    stops.record("D", std::nullopt);
    stops.resolveApproval("D", *ticket, true);
    EXPECT_FALSE(called);

    const auto again = stops.waitForApproval("D", [&](bool) { called = true; });
    ASSERT_TRUE(again);
    stops.clearLegacyApproval("D");
    stops.resolveApproval("D", *again, true);
    EXPECT_FALSE(called);
    EXPECT_EQ(stops.admission("D", std::nullopt), Admission::allowed);
}

TEST(LocalControlStops, BlankingOnlyForViewersNamingTheirControlSession) {
    EXPECT_FALSE(LocalControlStops::allowsHardwareBlanking(std::nullopt));
    EXPECT_TRUE(LocalControlStops::allowsHardwareBlanking("S1"));
}
