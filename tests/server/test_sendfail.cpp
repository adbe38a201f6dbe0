// A notification on a computer without a usable network: each failed send is logged once, nothing else.
#include "serverfixture.h"

using namespace servertest;

namespace {

TEST_F(ServerTest, FailingSendLogsOnceForEachCall) {
    set("debug", "1");
    auto form = makeForm();
    int before = static_cast<int>(texts(*form).size());
    form->Sendetest1Click();
    EXPECT_EQ(texts(*form).mid(before), QStringList{QStringLiteral("! UDP-Kommunikationsfehler.")});
    EXPECT_FALSE(form->IdUDPClient1().active());
    form->CAPIISDN1IncomingCall(1, "0201123", "999", 16, "telephony");
    EXPECT_EQ(texts(*form).mid(before), (QStringList{QStringLiteral("! UDP-Kommunikationsfehler."),
                                                     QStringLiteral("! UDP-Kommunikationsfehler.")}));
    EXPECT_TRUE(boxes.isEmpty()); // handled where it happens, no error box
}

TEST_F(ServerTest, ReasonOfAFailedSendGoesToStandardErrorOnlyInDebugMode) {
    auto form = makeForm();
    form->log().setEchoToStandardError(true);
    for (bool debug : {false, true}) {
        if (form->debugOn() != debug)
            form->Debug1Click();
        int before = static_cast<int>(texts(*form).size());
        ::testing::internal::CaptureStderr();
        form->Sendetest1Click();
        std::string err = ::testing::internal::GetCapturedStderr();
        // The pane keeps its one line either way; the reason behind it is for whoever reads the output.
        EXPECT_EQ(texts(*form).mid(before), QStringList{QStringLiteral("! UDP-Kommunikationsfehler.")});
        EXPECT_NE(err.find("! UDP-Kommunikationsfehler."), std::string::npos);
        EXPECT_EQ(err.find("  Grund: ") != std::string::npos, debug) << err;
    }
}

} // namespace
