// Subjects and message ids of the export.
//
// Every route change goes to vizo.events.<member>.<vantage>.<rib>.<afi>;
// a range of changes the export lost goes to vizo.events.<member>.gap, four
// tokens, so that it never matches a filter on route changes. Names become
// tokens by percent-encoding every byte outside A-Z a-z 0-9 '-' '_' as %XX
// (upper-case hex): "edge1.ams" is "edge1%2Eams", and any vantage id gives a
// valid token that a subscriber can write by hand.
//
// A message id is <member>/<run>/<seq> for a change and
// <member>/<run>/<first>-<last> for a gap, where <run> tells this start of
// the daemon from earlier ones: the journal numbers its events from 1 at
// every start, and without the run a restart within the stream's duplicate
// window would see its first events taken for re-sends.
//
// Pure functions; ParseMessageID reads text from the network and checks
// every byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rib/types.h"

namespace vizo::cluster {

inline constexpr std::string_view kEventsRoot = "vizo.events";

std::string EscapeToken(std::string_view name);
// "vizo.events.<member>.<vantage>.<rib>.<afi>", each name escaped.
std::string EventSubject(std::string_view member, const rib::Key& table);
// "vizo.events.<member>.gap".
std::string GapSubject(std::string_view member);
// Every message of one member: "vizo.events.<member>.>".
std::string MemberFilter(std::string_view member);
// The subjects the stream takes.
inline constexpr std::string_view kStreamSubjects = "vizo.events.>";

std::string EventMessageID(std::string_view member, uint64_t run, uint64_t seq);
std::string GapMessageID(std::string_view member, uint64_t run, uint64_t first, uint64_t last);

// What a stored message's id says: its run and the last journal sequence it
// covers (the event's, or a gap's last).
struct MessageID {
  uint64_t run = 0;
  uint64_t last_seq = 0;
};
// Nullopt unless `id` is one of ours for `member`.
std::optional<MessageID> ParseMessageID(std::string_view id, std::string_view member);

}  // namespace vizo::cluster
