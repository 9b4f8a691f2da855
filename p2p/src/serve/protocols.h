// The protocol identifiers the node answers, in the order the endpoint
// offers them. Every other file names its identifier from here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qiv_p2p::serve::alpn {

inline constexpr std::string_view kJoin = "brannoc/join/1";
inline constexpr std::string_view kSend = "brannoc/send/1";
inline constexpr std::string_view kPing = "brannoc/ping/1";
inline constexpr std::string_view kHere = "brannoc/here/1";
inline constexpr std::string_view kCircle = "brannoc/circle/1";
inline constexpr std::string_view kGuest = "brannoc/guest/1";
inline constexpr std::string_view kEngine = "brannoc/engine/1";
inline constexpr std::string_view kEngine2 = "brannoc/engine/2";
inline constexpr std::string_view kHome = "brannoc/home/1";
inline constexpr std::string_view kShare = "brannoc/share/1";
inline constexpr std::string_view kAbout = "brannoc/about/1";
inline constexpr std::string_view kTalk = "brannoc/talk/1";
inline constexpr std::string_view kVcall = "brannoc/vcall/1";
inline constexpr std::string_view kMeet = "brannoc/meet/1";
inline constexpr std::string_view kIce = "brannoc/ice/1";
inline constexpr std::string_view kBlobs = "/varrow-bytes/4";
inline constexpr std::string_view kNote = "brannoc/note/1";
inline constexpr std::string_view kVersions = "brannoc/versions/1";

// All eighteen, in offering order.
std::vector<std::string> all();

}  // namespace qiv_p2p::serve::alpn
