/*
 * Pins the exact plain text that text_report makes from an advice record. One test sends computer
 * facts through advice first, so it covers both steps; the other hands text_report built records
 * with odd, missing or wrongly typed members. Wording, spacing and blank lines are compared
 * literally, so a change to a sentence in the advice code can fail here too.
 */
#include <string>

#include <gtest/gtest.h>

#include "advice/advice.h"

namespace check::advice {
namespace {

using facts::Json;

TEST(TextReport, WindowsBesideRecommended) {
  // There are no TPM facts here, which is enough for the "can't move to Windows 11" lead-in on
  // both open ways. The 60 GB unallocated already covers the 42 GB needed, so no room-making step
  // appears.
  const Json a = advice(Json::parse(R"({"system": "windows", "cpu": {"arch": "x86_64", "vendor": "intel"},
    "memory_gb": 16, "firmware": {"mode": "uefi"}, "wifi": [{"name": "AX201"}],
    "disks": [{"kind": "ssd", "size_gb": 476.9, "windows": true, "unallocated_gb": 60}],
    "drives": [{"windows": true, "bitlocker": "off", "free_gb": 200}]})"));
  // The numbered list is the one of the recommended way, beside. It therefore ends at install and
  // lacks the later give-room step that only the whole way carries.
  EXPECT_EQ(text_report(a),
            "What this computer has\n"
            "[  ok  ] Processor: Intel, 64-bit\n"
            "         Brannoc Omarchy runs on this kind of processor.\n"
            "[  ok  ] Memory: 16 GB\n"
            "         Plenty.\n"
            "[  ok  ] Wi-Fi: AX201\n"
            "         Works.\n"
            "[  ok  ] Disk: 477 GB SSD\n"
            "         Healthy.\n"
            "[  ok  ] Drive lock (BitLocker): off\n"
            "         Nothing to do.\n"
            "[  ok  ] Free room: about 195 GB\n"
            "         Enough to put Brannoc Omarchy beside Windows (we give it 42 GB) and still leave Windows 20 GB.\n"
            "\n"
            "16 GB memory \u00b7 477 GB SSD\n"
            "\n"
            "The ways in\n"
            "[open] Brannoc Omarchy on the whole computer\n"
            "  This computer can't move to Windows 11. Starts beside Windows, so nothing is erased now. When you're "
            "ready, Brannoc takes Windows' room, from inside Brannoc.\n"
            "[ours] Brannoc Omarchy beside Windows\n"
            "  This computer can't move to Windows 11. Keeps Windows and everything in it. You choose Windows or "
            "Brannoc when the computer starts. When you're ready, Brannoc takes Windows' room, from inside Brannoc.\n"
            "[shut] The Brannoc layer on the Linux you have\n"
            "  For a computer that already runs Linux.\n"
            "\n"
            "Getting ready, in order\n"
            "1. Keep a copy of your files\n"
            "   Nothing is erased, but a copy elsewhere is the one thing that protects you from any mistake.\n"
            "2. Install Brannoc Omarchy beside Windows\n"
            "   We download Omarchy (6.5 GB, checked) and set its installer up in the room made above, then restart "
            "into it once. Nothing of Windows' changes.\n");
}

TEST(TextReport, MarksLabelsAndWhichStepsShow) {
  Json steps = Json::array();
  for (int i = 1; i <= 10; ++i) steps.push_back(Json{{"title", "T" + std::to_string(i)}, {"say", "s"}});
  // An unknown level gives a blank mark, and a missing title or say prints as empty text. An empty
  // erases object is enough for the ERASES mark, since its presence counts and not its content.
  const Json a = {
      {"findings", Json::array({Json{{"level", "odd"}, {"title", "X"}, {"say", "Y"}}, Json{{"level", "stop"}}})},
      {"machine", "M"},
      {"recommended", "none"},
      {"prepare", steps},
      {"ways", Json::array({Json{{"path", "whole"}, {"open", true}, {"erases", Json::object()}, {"title", "W"}, {"why", "w"}},
                            Json{{"path", "beside"}, {"open", true}, {"title", "B"}, {"why", "b"}},
                            Json{{"path", "none"}, {"open", "yes"}, {"title", "L"}}})},
  };
  const std::string t = text_report(a);
  EXPECT_TRUE(t.starts_with("What this computer has\n[      ] X\n         Y\n[ STOP ] \n         \n\nM\n\n")) << t;
  // The way whose path equals "none" is the recommended one, and its missing prepare list replaces the top one.
  EXPECT_TRUE(t.ends_with("The ways in\n[ERASES] W\n  w\n[open] B\n  b\n[ours] L\n  \n")) << t;

  Json top = a;
  // With no path equal to "none" any more, the top prepare list is used. The same way now reads
  // shut because its open is the string "yes", not true.
  top["ways"][2]["path"] = "layer";
  const std::string shown = text_report(top);
  EXPECT_NE(shown.find("[shut] L\n  \n\nGetting ready, in order\n1. T1\n   s\n"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("9. T9\n   s\n10. T10\n   s\n")) << shown;

  // A record that isn't an object still yields both headings around an empty machine line.
  EXPECT_EQ(text_report(Json(3)), "What this computer has\n\n\n\nThe ways in\n");
}

}  // namespace
}  // namespace check::advice
