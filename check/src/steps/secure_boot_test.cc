/*
 * Tests the lookup from a computer's facts to a guide entry, and the content of the built-in guide
 * itself. Most checks compare entry ids or exact texts, so an edit to the guide's data can require
 * an edit here. The last test covers the pattern compiler and the length cut directly.
 */
#include "steps/secure_boot.h"

#include <gtest/gtest.h>

#include <fstream>

namespace level {
namespace {

using facts::Json;

// Takes the computer as JSON text, so a case can also be null or a plain string. "(none)" would
// mean that not even the generic entry was found.
std::string id_for(const char* computer) {
  const Json entry = secure_boot(Json::parse(computer));
  return entry.is_object() ? entry["id"].get<std::string>() : "(none)";
}

TEST(SecureBootGuide, MatchesMakerAndModel) {
  struct Case {
    const char* computer;
    const char* id;
  };
  // The rows go in groups: one maker split by model, as with HP EliteBook and HP Pavilion; an
  // empty or absent maker, where the board maker decides; a model that says nothing, where the
  // family decides; and facts of the wrong type. In the row with maker 7, both values read as
  // empty texts, so no maker matches and the generic entry answers.
  const Case cases[] = {
      {R"({"maker": "HP", "model": "HP EliteBook 840 G8"})", "hp-business"},
      {R"({"maker": "HP", "model": "HP Pavilion 15"})", "hp-consumer"},
      {R"({"maker": "Hewlett-Packard", "model": "HP ProBook 450"})", "hp-business"},
      {R"({"maker": "Hewlett-Packard", "model": "Compaq"})", "hp-consumer"},
      {R"({"maker": "Dell Inc.", "model": "XPS 13 9310"})", "dell"},
      {R"({"maker": "LENOVO", "model": "20XW", "family": "ThinkPad X1 Carbon Gen 9"})",
       "lenovo-think"},
      {R"({"maker": "LENOVO", "model": "82A1", "family": "Yoga Slim 7"})", "lenovo-consumer"},
      {R"({"maker": "", "board_maker": "ASUSTeK COMPUTER INC.", "model": "System Product Name",
           "family": "To be filled by O.E.M."})",
       "asus-laptop"},
      {R"({"board_maker": "ASUSTeK COMPUTER INC.", "model": "System Product Name", "family": "PRIME B550-PLUS"})",
       "asus-desktop"},
      {R"({"maker": "ASUSTeK", "model": "ROG STRIX B5"})", "asus-desktop"},  // [bxz] then a digit
      {R"({"maker": "ASUSTeK", "model": "ROG STRIX G15"})", "asus-laptop"},
      {R"({"maker": "Micro-Star International Co., Ltd."})", "msi"},
      {R"({"maker": "Microsoft Corporation", "model": "Surface Laptop 4"})", "surface"},
      {R"({"maker": "Microsoft Corporation", "model": "Virtual Machine"})", "generic"},
      {R"({"maker": "Intel(R) Client Systems", "model": "NUC11PAHi5"})", "intel-nuc"},
      {R"({"maker": "Apple Inc.", "model": "MacBookPro15,1"})", "apple-intel"},
      {R"({"maker": "a Dell"})", "generic"},  // anchored at the start
      {R"({"maker": 7, "model": ["HP"]})", "generic"},
      {R"({})", "generic"},
      {"null", "generic"},
      {R"("HP")", "generic"},
  };
  for (const auto& c : cases) EXPECT_EQ(id_for(c.computer), c.id) << c.computer;
}

TEST(SecureBootGuide, Entries) {
  const Json guide = Json::parse(secure_boot_text());
  const auto& makers = guide["makers"];
  std::vector<std::string> ids;
  for (const auto& m : makers) ids.push_back(m["id"]);
  // The order matters as well as the ids, because secure_boot returns the first entry that
  // matches. A new maker has to be added here at its place in the guide.
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "hp-business", "hp-consumer", "dell", "lenovo-think", "lenovo-consumer",
                     "asus-desktop", "asus-laptop", "acer", "msi", "gigabyte", "asrock", "surface",
                     "samsung", "toshiba", "framework", "intel-nuc", "apple-intel", "generic"}));
  EXPECT_TRUE(guide["about"].get<std::string>().find("2026-10-23") != std::string::npos);

  // "Victus" isn't a business model, so this is the hp-consumer entry.
  const Json hp = secure_boot(Json::parse(R"({"maker": "HP", "model": "Victus"})"));
  EXPECT_EQ(hp["pictures"], Json({"hp/1-startup-menu.svg", "hp/2-system-configuration.svg",
                                  "hp/3-secure-boot-disabled.svg", "hp/4-four-digit-code.svg"}));
  EXPECT_EQ(hp["setup_key"], "Esc, then F10");
  EXPECT_EQ(hp["steps"].size(), 5u);

  // "ZBook" leads to the other HP entry, whose third step carries the advice for older models.
  const Json business = secure_boot(Json::parse(R"({"maker": "HP", "model": "ZBook"})"));
  EXPECT_EQ(business["steps"][2],
            "Untick Secure Boot. On older models, pick \"Legacy Support Enable and Secure Boot "
            "Disable\" from the list.");
  const Json surface =
      secure_boot(Json::parse(R"({"maker": "Microsoft", "model": "Surface Pro"})"));
  EXPECT_EQ(
      surface["gotcha"],
      "A red \"Secure Boot disabled\" notice shows at every start afterwards. That's expected.");
  EXPECT_EQ(surface["checked"], "vendor page, read");
  // A null computer gives empty texts, which leaves the generic entry.
  const Json generic = secure_boot(Json());
  EXPECT_EQ(generic["name"], "your computer");
  EXPECT_EQ(generic["steps"][0], "Restart into the settings screen with the button below.");
  std::size_t empty_gotchas = 0;
  for (const auto& m : makers) {
    // The comparison yields true or false, which adds 1 or 0 to the count.
    empty_gotchas += m["gotcha"] == "";
    EXPECT_TRUE(m["steps"].is_array() && !m["steps"].empty()) << m["id"];
    // secure_boot passes over an entry whose pattern doesn't compile, without any message, so a
    // typing error in the guide shows up here.
    EXPECT_TRUE(guide_regex(m["maker"]).has_value()) << m["id"];
    EXPECT_TRUE(guide_regex(m["model"]).has_value()) << m["id"];
  }
  EXPECT_EQ(empty_gotchas, 2u);
}

TEST(SecureBootGuide, BuiltInTextIsTheFile) {
  // Binary mode keeps line ends as they are, since the comparison is byte for byte.
  std::ifstream in(QIV_STEPS_GUIDE, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), secure_boot_text());
}

TEST(SecureBootGuide, Expressions) {
  // The result is dereferenced at once, so the pattern has to compile; the temporary regex lives
  // until the search has returned.
  EXPECT_TRUE(std::regex_search("ThinkPad", *guide_regex(Json("^think"))));
  EXPECT_TRUE(std::regex_search("", *guide_regex(Json(3))));  // not a text: anything
  // A broken pattern comes back as a failed result and doesn't throw.
  EXPECT_FALSE(guide_regex(Json("(unclosed")).has_value());
  // A model text far longer than any computer's is cut, not walked whole.
  const std::string long_model(1u << 20, 'a');
  // The model has 1,048,576 characters, of which text_of passes on the first 512. Dell is still
  // found, as the maker is matched separately.
  EXPECT_EQ(secure_boot(Json{{"maker", "Dell"}, {"model", long_model}})["id"], "dell");
}

}  // namespace
}  // namespace level
