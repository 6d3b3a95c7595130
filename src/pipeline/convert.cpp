/*
 * Turns one gateway dispatch, given as a type name and its JSON payload d, into a protobuf event
 * plus what is needed to route and answer it: scene, target, reply id and kind, correlation id.
 * convert_event looks the name up in kTypes, and the row found supplies the event type and picks
 * one of the convert_ functions, which fills both halves of the result. An unknown name gives no
 * event, whereas a payload with absent or mistyped fields still converts. The event lives in an
 * arena inside a single shared allocation. Group and channel text also passes through
 * clean_content, which removes mention markup.
 */
#include "pipeline/convert.h"

#include <boost/json/value.hpp>
#include <google/protobuf/arena.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "pipeline/internal/read_d.h"

namespace talvik::pipeline {
namespace {

namespace json = boost::json;
using namespace internal;

// Proto3 leaves empty strings off the wire anyway; not setting them also saves the allocation.
// `value` must outlive the statement's end: it is held as a view. The string is handed over
// by move: this protobuf's (pointer, size) setter copies through a temporary, which costs a
// second allocation for every string longer than the small-string buffer.
#define TALVIK_SET_STR(msg, field, value)         \
  do {                                            \
    const std::string_view talvik_s_ = (value);   \
    if (!talvik_s_.empty()) {                     \
      (msg)->set_##field(std::string(talvik_s_)); \
    }                                             \
  } while (0)

// ---- reading d in place ---------------------------------------------------------------------

bool is_true(const json::object* o, std::string_view key) noexcept {
  // Strict on purpose of the type: the string "true" and the number 1 both count as false.
  const json::value* v = member(o, key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// A JSON integer of any size, cut to its low 64 bits; anything else is 0.
std::uint64_t raw_integer(const json::value* v) noexcept {
  if (v == nullptr) return 0;
  // Boost.JSON's parser stores an integer as int64 when it fits and as uint64 only above that
  // range, so both forms have to be asked for. A negative number keeps its two's complement bits,
  // and a double such as 1.5 ends up as 0.
  if (const std::int64_t* i = v->if_int64()) return static_cast<std::uint64_t>(*i);
  if (const std::uint64_t* u = v->if_uint64()) return *u;
  return 0;
}

std::int32_t int32_of(const json::value* v) noexcept {
  // Keeps the low 32 bits instead of clamping: 4294967297 becomes 1 and 4294967295 becomes -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw_integer(v)));
}

// ---- event types ----------------------------------------------------------------------------

enum class Payload : std::uint8_t {
  kGroup,
  kC2c,
  kChannel,
  kInteraction,
  kUser,
  kGroupEv,
  kAudit,
  kJoin
};

// Ties a dispatch name to its event type and to the shape of its payload. Several types share a
// shape, so the twenty rows need just eight converters, and a converter that must tell its types
// apart is handed the type as well.
struct TypeRow {
  std::string_view t;
  v2::EventType type;
  Payload payload;
};

// The array size has to match the number of rows. Too many rows don't compile, but too few leave
// blank rows at the end, and find_type would then match an empty name to one of them.
constexpr std::array<TypeRow, 20> kTypes = {{
    {"C2C_MESSAGE_CREATE", v2::C2C_MESSAGE_CREATE, Payload::kC2c},
    {"GROUP_AT_MESSAGE_CREATE", v2::GROUP_AT_MESSAGE_CREATE, Payload::kGroup},
    {"GROUP_MESSAGE_CREATE", v2::GROUP_MESSAGE_CREATE, Payload::kGroup},
    {"AT_MESSAGE_CREATE", v2::CHANNEL_AT_MESSAGE_CREATE, Payload::kChannel},
    {"MESSAGE_CREATE", v2::CHANNEL_MESSAGE_CREATE, Payload::kChannel},
    {"DIRECT_MESSAGE_CREATE", v2::DIRECT_MESSAGE_CREATE, Payload::kChannel},
    {"INTERACTION_CREATE", v2::INTERACTION_CREATE, Payload::kInteraction},
    {"FRIEND_ADD", v2::FRIEND_ADD, Payload::kUser},
    {"FRIEND_DEL", v2::FRIEND_DEL, Payload::kUser},
    {"C2C_MSG_RECEIVE", v2::C2C_MSG_RECEIVE, Payload::kUser},
    {"C2C_MSG_REJECT", v2::C2C_MSG_REJECT, Payload::kUser},
    {"GROUP_ADD_ROBOT", v2::GROUP_ADD_ROBOT, Payload::kGroupEv},
    {"GROUP_DEL_ROBOT", v2::GROUP_DEL_ROBOT, Payload::kGroupEv},
    {"GROUP_MSG_RECEIVE", v2::GROUP_MSG_RECEIVE, Payload::kGroupEv},
    {"GROUP_MSG_REJECT", v2::GROUP_MSG_REJECT, Payload::kGroupEv},
    {"GROUP_MEMBER_ADD", v2::GROUP_MEMBER_ADD, Payload::kGroupEv},
    {"GROUP_MEMBER_REMOVE", v2::GROUP_MEMBER_REMOVE, Payload::kGroupEv},
    {"MESSAGE_AUDIT_PASS", v2::MESSAGE_AUDIT_PASS, Payload::kAudit},
    {"MESSAGE_AUDIT_REJECT", v2::MESSAGE_AUDIT_REJECT, Payload::kAudit},
    {"GROUP_JOIN_REQUEST", v2::GROUP_JOIN_REQUEST, Payload::kJoin},
}};

// The match is exact and case-sensitive. The pointer refers to a constant table with static
// storage, so it never dangles; null means the name is unknown.
const TypeRow* find_type(std::string_view t) noexcept {
  for (const TypeRow& row : kTypes) {
    if (row.t == t) return &row;
  }
  return nullptr;
}

// ---- authors --------------------------------------------------------------------------------

std::string_view role_of(const json::object* author) noexcept {
  // Only the first role counts: ["4", "2"] gives "owner" and ["2", "4"] gives "admin". With
  // another first entry, an empty array or no array, the author's own "role" string is used. That
  // one is a view into the JSON, so the result must be used while d is alive.
  if (const json::value* roles = member(author, "roles")) {
    if (const json::array* a = roles->if_array(); a != nullptr && !a->empty()) {
      const std::string_view first = as_str(&a->front());
      if (first == "2") return "admin";
      if (first == "4") return "owner";
    }
  }
  return str(author, "role");
}

void fill_user(v2::EventUser* user, std::string_view id, const json::object* author) {
  TALVIK_SET_STR(user, id, id);
  TALVIK_SET_STR(user, role, role_of(author));
  if (is_true(author, "bot")) user->set_bot(true);
}

template <class Repeated>
void fill_attachments(Repeated* out, const json::object* d) {
  const json::value* v = member(d, "attachments");
  const json::array* list = v != nullptr ? v->if_array() : nullptr;
  if (list == nullptr) return;
  // Reserving once saves growing the list item by item.
  out->Reserve(static_cast<int>(list->size()));
  for (const json::value& item : *list) {
    v2::EventAttachment* a = out->Add();
    // An item that is not an object leaves o null but keeps its entry, so positions in the output
    // match those in the JSON list. The reading helpers receive that null and have to cope with
    // it.
    const json::object* o = item.if_object();
    TALVIK_SET_STR(a, content_type, str(o, "content_type"));
    TALVIK_SET_STR(a, filename, str(o, "filename"));
    a->set_height(int32_of(member(o, "height")));
    a->set_width(int32_of(member(o, "width")));
    a->set_size(raw_integer(member(o, "size")));
    TALVIK_SET_STR(a, url, str(o, "url"));
    TALVIK_SET_STR(a, voice_wav_url, str(o, "voice_wav_url"));
    TALVIK_SET_STR(a, asr_refer_text, str(o, "asr_refer_text"));
  }
}

// Uses the same test as MentionIds (is_you or bot), and the two should change together. No id is
// needed here, so this can be true for a mention whose markup can't be recognised in the text.
bool mentions_me(const json::object* d) noexcept {
  const json::value* v = member(d, "mentions");
  const json::array* list = v != nullptr ? v->if_array() : nullptr;
  if (list == nullptr) return false;
  return std::ranges::any_of(*list, [](const json::value& m) {
    const json::object* o = m.if_object();
    return is_true(o, "is_you") || is_true(o, "bot");
  });
}

// ---- content cleaning -----------------------------------------------------------------------

bool is_unicode_space(char32_t c) noexcept {
  // These are the code points with Unicode's White_Space property. Zero-width characters such as
  // U+200B are not among them and survive trimming.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool iequals_ascii_prefix(std::string_view s, std::string_view prefix) noexcept {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Folds ASCII letters by hand, so the result doesn't depend on the locale and bytes of
    // multi-byte UTF-8 characters are compared unchanged. The casts to unsigned keep such bytes
    // from turning negative.
    auto a = static_cast<unsigned char>(s[i]);
    auto b = static_cast<unsigned char>(prefix[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The ids under which the bot itself is mentioned. A candidate is checked by its length first,
// so that text which merely looks like markup costs nothing more than the scan.
class MentionIds {
 public:
  // Stores views into the JSON strings, so the mentions value must outlive this object. An entry
  // may contribute two ids, because the markup in the text can carry either one.
  explicit MentionIds(const json::value* mentions) {
    const json::array* list = mentions != nullptr ? mentions->if_array() : nullptr;
    if (list == nullptr) return;
    for (const json::value& m : *list) {
      const json::object* o = m.if_object();
      if (!is_true(o, "is_you") && !is_true(o, "bot")) continue;
      for (std::string_view key : {"id", "member_openid"}) {
        std::string_view x = str(o, key);
        if (!x.empty()) {
          ids_.push_back(x);
          lengths_.push_back(x.size());
        }
      }
    }
    // contains uses binary search on both vectors, so both must be sorted before the first lookup.
    // Ids "XYZ", "AB12" and "AB12" leave two ids and the lengths 3 and 4.
    std::ranges::sort(ids_);
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    std::ranges::sort(lengths_);
    lengths_.erase(std::unique(lengths_.begin(), lengths_.end()), lengths_.end());
  }

  bool empty() const noexcept { return ids_.empty(); }
  bool contains(std::string_view x) const noexcept {
    return std::ranges::binary_search(lengths_, x.size()) && std::ranges::binary_search(ids_, x);
  }

 private:
  std::vector<std::string_view> ids_;
  std::vector<std::size_t> lengths_;
};

// The first position at or after `from` holding `c`, remembered between calls so that a scan
// that moves forward pays for each byte once, whatever the content looks like.
class NextOf {
 public:
  NextOf(std::string_view s, char c) : s_(s), c_(c) {}
  std::size_t at_or_after(std::size_t from) {
    // `from` must not go down between calls: a remembered position at or after it is returned
    // without looking for an earlier one. For text like "<@<@<@" with no '>', the first call scans
    // to the end and sets exhausted_; later calls return at once, where a fresh search each time
    // would make the cost quadratic.
    if (pos_ == std::string_view::npos || pos_ < from) {
      if (!exhausted_) {
        pos_ = s_.find(c_, from);
        if (pos_ == std::string_view::npos) exhausted_ = true;
      }
    }
    return exhausted_ ? std::string_view::npos : pos_;
  }

 private:
  std::string_view s_;
  char c_;
  // npos here means "not searched yet"; that a search found nothing is recorded by exhausted_.
  std::size_t pos_ = std::string_view::npos;
  bool exhausted_ = false;
};

// Replaces every mention markup of one of `ids` by one space: "<@!X>", "<@X>" and
// "<qqbot-at-user id="X" />" with either quote and with or without the space before "/>".
// One forward pass; an id is the text up to the markup's own terminator.
std::string_view replace_my_mentions(std::string_view content, const MentionIds& ids,
                                     std::string& storage) {
  // Without a match nothing is copied and the result is `content` itself. With one, the result
  // views `storage`, so the caller has to keep both alive while using it.
  if (ids.empty() || content.find('<') == std::string_view::npos) return content;
  auto known = [&](std::string_view x) { return ids.contains(x); };
  // One cursor per terminator, since each must move forward only. The loop guarantees that,
  // because i grows on each pass.
  NextOf next_gt(content, '>');
  NextOf next_dq(content, '"');
  NextOf next_sq(content, '\'');
  constexpr std::string_view kTag = "<qqbot-at-user id=";

  bool replaced = false;
  std::size_t copied = 0;  // content[copied, i) still has to go to storage
  std::size_t i = content.find('<');
  while (i != std::string_view::npos) {
    std::size_t end = std::string_view::npos;  // one past the markup, when it matches
    const std::string_view rest = content.substr(i);
    if (rest.starts_with("<@")) {
      const std::size_t gt = next_gt.at_or_after(i + 2);
      if (gt != std::string_view::npos) {
        // With id 42 and "hi <@!42> x", i is 3 and gt is 8, so the candidate is the two characters
        // from position 6 and end becomes 9. If the id after "<@!" is unknown, the next branch
        // tries again with the '!' counted as part of the id.
        if (rest.starts_with("<@!") && gt >= i + 3 && known(content.substr(i + 3, gt - i - 3))) {
          end = gt + 1;
        } else if (known(content.substr(i + 2, gt - i - 2))) {
          end = gt + 1;
        }
      }
    } else if (rest.starts_with(kTag) && rest.size() > kTag.size() &&
               (rest[kTag.size()] == '"' || rest[kTag.size()] == '\'')) {
      const char quote = rest[kTag.size()];
      const std::size_t open = i + kTag.size() + 1;
      const std::size_t close =
          quote == '"' ? next_dq.at_or_after(open) : next_sq.at_or_after(open);
      if (close != std::string_view::npos && known(content.substr(open, close - open))) {
        const std::string_view after = content.substr(close + 1);
        // close + 1 is where the tail starts, so " />" ends at close + 4 and "/>" at close + 3.
        // Any other tail, such as two spaces or a further attribute, leaves the markup in the
        // text.
        if (after.starts_with(" />")) {
          end = close + 4;
        } else if (after.starts_with("/>")) {
          end = close + 3;
        }
      }
    }
    if (end == std::string_view::npos) {
      // Moves on by one '<' instead of past the '>', because real markup may start inside the
      // failed candidate: in "<@<@42>" the first try sees "<@42" as the id, the second finds 42.
      i = content.find('<', i + 1);
      continue;
    }
    if (!replaced) {
      storage.clear();
      // Ids are never empty, so a match takes at least four characters and puts back one. The
      // result can't outgrow the content, and this one reservation is enough.
      storage.reserve(content.size());
      replaced = true;
    }
    storage.append(content.substr(copied, i - copied));
    storage.push_back(' ');
    copied = end;
    i = content.find('<', end);
  }
  if (!replaced) return content;
  storage.append(content.substr(copied));
  return storage;
}

// ---- one converter per payload --------------------------------------------------------------

void convert_group(ConvertedEvent& out, std::string_view bot, const json::object* d,
                   v2::EventType type) {
  const json::object* author = as_object(member(d, "author"));
  auto* g = out.event->mutable_group_message();
  TALVIK_SET_STR(g, bot_id, bot);
  const std::string_view id = str(d, "id");
  TALVIK_SET_STR(g, message_id, id);
  const std::string_view group = str(d, "group_openid");
  TALVIK_SET_STR(g, group_openid, group);
  // Group authors are identified by member_openid first, with the plain id as fallback;
  // convert_channel prefers the plain id.
  fill_user(g->mutable_author(), first_nonempty(author, {"member_openid", "id"}), author);
  std::string content = clean_content(str(d, "content"), member(d, "mentions"));
  if (!content.empty()) g->set_content(std::move(content));
  fill_attachments(g->mutable_attachments(), d);
  // For GROUP_AT_MESSAGE_CREATE the type alone settles it, even with no mentions list; for
  // GROUP_MESSAGE_CREATE the list decides.
  g->set_mentions_bot(type == v2::GROUP_AT_MESSAGE_CREATE || mentions_me(d));
  out.scene = "group";
  out.target = group;
  // Messages are answered by their own id, while interactions and the user, group and join events
  // use the gateway's event id.
  out.reply_id = id;
  out.reply_kind = ReplyKind::kGroupMessage;
  out.correlation_id = id;
}

void convert_c2c(ConvertedEvent& out, std::string_view bot, const json::object* d) {
  const json::object* author = as_object(member(d, "author"));
  auto* c = out.event->mutable_c2c_message();
  TALVIK_SET_STR(c, bot_id, bot);
  const std::string_view id = str(d, "id");
  TALVIK_SET_STR(c, message_id, id);
  const std::string_view sender = first_nonempty(author, {"user_openid", "id"});
  TALVIK_SET_STR(c, user_openid, sender);
  // The text is passed on as it came: neither mention markup nor surrounding whitespace is removed
  // here, unlike in group and channel messages.
  TALVIK_SET_STR(c, content, str(d, "content"));
  fill_attachments(c->mutable_attachments(), d);
  out.scene = "c2c";
  out.target = sender;
  out.reply_id = id;
  out.reply_kind = ReplyKind::kC2cMessage;
  out.correlation_id = id;
}

void convert_channel(ConvertedEvent& out, std::string_view bot, const json::object* d,
                     v2::EventType type) {
  const json::object* author = as_object(member(d, "author"));
  const bool direct = type == v2::DIRECT_MESSAGE_CREATE;
  auto* c = out.event->mutable_channel_message();
  TALVIK_SET_STR(c, bot_id, bot);
  const std::string_view id = str(d, "id");
  TALVIK_SET_STR(c, message_id, id);
  const std::string_view guild = str(d, "guild_id");
  const std::string_view channel = str(d, "channel_id");
  TALVIK_SET_STR(c, guild_id, guild);
  TALVIK_SET_STR(c, channel_id, channel);
  fill_user(c->mutable_author(), first_nonempty(author, {"id", "user_openid"}), author);
  std::string content = clean_content(str(d, "content"), member(d, "mentions"));
  if (!content.empty()) c->set_content(std::move(content));
  fill_attachments(c->mutable_attachments(), d);
  if (direct) c->set_direct(true);
  out.scene = direct ? "direct" : "channel";
  // A direct message is addressed by its guild, so the channel id is found only in the event
  // itself.
  out.target = direct ? guild : channel;
  out.reply_id = id;
  out.reply_kind = ReplyKind::kChannelMessage;
  out.correlation_id = id;
}

void convert_interaction(ConvertedEvent& out, std::string_view bot, std::string_view event_id,
                         const json::object* d) {
  auto* it = out.event->mutable_interaction();
  TALVIK_SET_STR(it, bot_id, bot);
  TALVIK_SET_STR(it, interaction_id, str(d, "id"));
  it->set_interaction_type(int32_of(member(d, "type")));

  const std::string_view scene = str(d, "scene");
  const std::string_view user = str(d, "user_openid");
  const std::string_view group = str(d, "group_openid");
  const std::string_view channel = str(d, "channel_id");
  // The chosen origin is set even when its id is empty: the variant itself tells apps where
  // the button was pressed.
  std::string_view origin;
  // An explicit scene of "c2c" wins even if a group id is present. Without a usable scene, the
  // user is chosen only when it is the sole id; user plus group gives the group, and what is left
  // falls to the channel.
  if (scene == "c2c" || (!user.empty() && group.empty() && channel.empty())) {
    it->set_user_openid(std::string(user));
    origin = user;
  } else if (scene == "group" || !group.empty()) {
    it->set_group_openid(std::string(group));
    origin = group;
  } else {
    it->set_channel_id(std::string(channel));
    origin = channel;
  }

  const json::object* resolved = as_object(member(as_object(member(d, "data")), "resolved"));
  // Takes the first of the three that is not empty, so an id of the button stands in when it
  // carries no data of its own.
  TALVIK_SET_STR(it, button_data,
                 first_nonempty(resolved, {"button_data", "feature_id", "button_id"}));
  TALVIK_SET_STR(it, message_id, str(resolved, "message_id"));
  out.scene = "interaction";
  out.target = origin;
  out.reply_id = event_id;
  out.reply_kind = ReplyKind::kOther;
}

void convert_user(ConvertedEvent& out, std::string_view bot, std::string_view event_id,
                  const json::object* d) {
  auto* u = out.event->mutable_user();
  TALVIK_SET_STR(u, bot_id, bot);
  const std::string_view user = first_nonempty(d, {"user_openid", "openid"});
  TALVIK_SET_STR(u, user_openid, user);
  // The scene from the payload goes into the event, while routing below uses the fixed "c2c"
  // whatever that field says.
  TALVIK_SET_STR(u, scene, str(d, "scene"));
  out.scene = "c2c";
  out.target = user;
  out.reply_id = event_id;
  out.reply_kind = ReplyKind::kOther;
}

void convert_group_event(ConvertedEvent& out, std::string_view bot, std::string_view event_id,
                         const json::object* d) {
  auto* g = out.event->mutable_group();
  TALVIK_SET_STR(g, bot_id, bot);
  const std::string_view group = str(d, "group_openid");
  TALVIK_SET_STR(g, group_openid, group);
  TALVIK_SET_STR(g, operator_openid, first_nonempty(d, {"op_member_openid", "operator_openid"}));
  TALVIK_SET_STR(g, member_openid, str(d, "member_openid"));
  out.scene = "group";
  out.target = group;
  out.reply_id = event_id;
  out.reply_kind = ReplyKind::kOther;
}

void convert_audit(ConvertedEvent& out, std::string_view bot, const json::object* d) {
  auto* a = out.event->mutable_audit();
  TALVIK_SET_STR(a, bot_id, bot);
  const std::string_view audit_id = str(d, "audit_id");
  const std::string_view message_id = str(d, "message_id");
  TALVIK_SET_STR(a, audit_id, audit_id);
  TALVIK_SET_STR(a, message_id, message_id);
  // qq_integer accepts the time both as a JSON number and as a decimal string, and gives 0 for
  // anything it can't read.
  a->set_audit_time(qq_integer(member(d, "audit_time")));
  out.scene = "audit";
  // An audit result sets no target, reply id or reply kind, so those keep their defaults. It is
  // tied to other records by the message id and the audit id.
  out.correlation_id = message_id;
  out.audit_id = audit_id;
}

void convert_join(ConvertedEvent& out, std::string_view bot, std::string_view event_id,
                  const json::object* d) {
  auto* j = out.event->mutable_join_request();
  TALVIK_SET_STR(j, bot_id, bot);
  const std::string_view group = str(d, "group_openid");
  TALVIK_SET_STR(j, group_openid, group);
  TALVIK_SET_STR(j, join_request_id, str(d, "join_request_id"));
  TALVIK_SET_STR(j, member_openid, str(d, "member_openid"));
  TALVIK_SET_STR(j, username, str(d, "username"));
  TALVIK_SET_STR(j, union_openid, str(d, "union_openid"));
  TALVIK_SET_STR(j, risk_tips, str(d, "risk_tips"));
  j->set_apply_at(qq_integer(member(d, "apply_at")));
  TALVIK_SET_STR(j, apply_source, str(d, "apply_source"));
  TALVIK_SET_STR(j, invited_by, str(d, "invited_by"));
  if (is_true(d, "bot")) j->set_bot(true);
  const json::object* verify = as_object(member(d, "verify_info"));
  TALVIK_SET_STR(j, method, str(verify, "method"));
  TALVIK_SET_STR(j, verify_message, str(verify, "verify_message"));
  if (const json::value* qa = member(verify, "review_qa_list")) {
    if (const json::array* list = qa->if_array()) {
      // As with attachments, an item that is not an object still adds an entry, which keeps the
      // answers in their original order and number.
      for (const json::value& item : *list) {
        const json::object* o = item.if_object();
        v2::EventQa* q = j->add_review_qa_list();
        TALVIK_SET_STR(q, question, str(o, "question"));
        TALVIK_SET_STR(q, answer, str(o, "answer"));
      }
    }
  }
  TALVIK_SET_STR(j, strategy_id, str(as_object(member(d, "auto_approved")), "strategy_id"));
  out.scene = "group";
  out.target = group;
  out.reply_id = event_id;
  out.reply_kind = ReplyKind::kOther;
}

// One allocation holds the shared-pointer control block, the arena and the arena's first block,
// which fits a typical message event with its sub-messages and string objects (a group message
// uses under 400 bytes of it); only strings longer than the small-string buffer still go to the
// heap, and a larger event continues in blocks the arena allocates. The whole stays within
// what the allocator serves from its per-thread cache: a larger one went through its shared
// bins, and consolidated its fast bins, once per event.
struct EventHolder {
  static constexpr std::size_t kInitialBlock = 896;
  EventHolder()
      : arena(block, sizeof block),
        event(google::protobuf::Arena::CreateMessage<v2::Event>(&arena)) {}
  alignas(std::max_align_t) char block[kInitialBlock];
  google::protobuf::Arena arena;
  v2::Event* event;
};

// glibc's per-thread cache holds blocks of up to 1032 bytes; the shared pointer's control block
// comes on top of the holder.
static_assert(sizeof(EventHolder) + 2 * sizeof(void*) <= 1032);

std::shared_ptr<v2::Event> new_event() {
  auto holder = std::make_shared<EventHolder>();
  // This shared pointer points at the event but shares ownership of the holder. The event belongs
  // to the arena and is never deleted itself; when the last copy goes, the arena and its memory go
  // with it.
  return std::shared_ptr<v2::Event>(holder, holder->event);
}

}  // namespace

std::int64_t reply_window_ms(ReplyKind kind) noexcept {
  // 3,600,000 ms is one hour and 300,000 ms five minutes. kOther gets the short window even when
  // the event's scene is "c2c".
  return kind == ReplyKind::kC2cMessage ? 3'600'000 : 300'000;
}

std::int32_t reply_limit(ReplyKind kind) noexcept {
  // There is no default label, so that compilers can warn when a new kind is not handled; the
  // return below covers values outside the enumeration.
  switch (kind) {
    case ReplyKind::kC2cMessage: return 4;
    case ReplyKind::kChannelMessage: return 100;
    case ReplyKind::kGroupMessage:
    case ReplyKind::kOther: return 5;
  }
  return 5;
}

v2::EventType event_type_for_dispatch(std::string_view t) noexcept {
  // Shares the table with convert_event, so a name maps to EVENT_TYPE_UNSPECIFIED here exactly
  // when conversion yields nothing.
  const TypeRow* row = find_type(t);
  return row != nullptr ? row->type : v2::EVENT_TYPE_UNSPECIFIED;
}

std::optional<ConvertedEvent> convert_event(std::string_view bot_id, std::string_view t,
                                            std::string_view event_id, const boost::json::value& d,
                                            std::int64_t now_ms) {
  const TypeRow* row = find_type(t);
  if (row == nullptr) return std::nullopt;
  // Null when d is not an object. The converters run all the same and produce an event that
  // carries at least its type and timestamp.
  const json::object* obj = d.if_object();

  ConvertedEvent out;
  out.event = new_event();
  TALVIK_SET_STR(out.event, event_id, event_id);
  out.event->set_type(row->type);
  // A negative time would wrap to a huge unsigned value, so it is stored as 0.
  out.event->set_timestamp(now_ms > 0 ? static_cast<std::uint64_t>(now_ms) : 0);
  switch (row->payload) {
    case Payload::kGroup: convert_group(out, bot_id, obj, row->type); break;
    case Payload::kC2c: convert_c2c(out, bot_id, obj); break;
    case Payload::kChannel: convert_channel(out, bot_id, obj, row->type); break;
    case Payload::kInteraction: convert_interaction(out, bot_id, event_id, obj); break;
    case Payload::kUser: convert_user(out, bot_id, event_id, obj); break;
    case Payload::kGroupEv: convert_group_event(out, bot_id, event_id, obj); break;
    case Payload::kAudit: convert_audit(out, bot_id, obj); break;
    case Payload::kJoin: convert_join(out, bot_id, event_id, obj); break;
  }
  return out;
}

std::string clean_content(std::string_view content, const boost::json::value* mentions) {
  std::string storage;
  // storage is declared before s because s may point into it. The temporary MentionIds can go at
  // the end of this statement, since the result views content or storage and not the ids.
  std::string_view s = replace_my_mentions(content, MentionIds(mentions), storage);
  for (;;) {
    // Strips leading markup whoever it names. With 42 as the bot, "<@!42> <@7> /help" first
    // becomes "  <@7> /help", then loses "<@7>" and ends as "/help". Mentions of others further
    // inside the text stay.
    s = trim_unicode(s);
    if (s.size() == 1) break;
    if (!s.starts_with("<@") && !(s.size() >= 14 && iequals_ascii_prefix(s, "<qqbot-at-user"))) {
      break;
    }
    const std::size_t gt = s.find('>');
    // Markup that is never closed counts as ordinary text and is kept.
    if (gt == std::string_view::npos) break;
    s.remove_prefix(gt + 1);
  }
  s = trim_unicode(s);
  return std::string(s);
}

// Negative results come back as two's complement bits, so "-5" gives 2^64 - 5 and the caller sees
// -5 after a cast to a signed type. Values that don't fit a signed 64-bit integer give 0, just
// like text that is no number.
std::uint64_t qq_integer(const boost::json::value* v) noexcept {
  if (v == nullptr) return 0;
  if (const std::int64_t* i = v->if_int64()) return static_cast<std::uint64_t>(*i);
  if (const std::uint64_t* u = v->if_uint64()) {
    return *u < (std::uint64_t{1} << 63) ? *u : 0;
  }
  const json::string* s = v->if_string();
  if (s == nullptr || s->empty()) return 0;
  std::string_view text(s->data(), s->size());
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulate the magnitude; it may reach 2^63 only for the most negative value.
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  for (char c : text) {
    // Rejects the whole string instead of using the digits so far, so "12a", "1.5", " 7" and a
    // second sign as in "+-5" are all 0.
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so nothing overflows. After 922337203685477580 a digit 8 is
    // accepted and reaches exactly 2^63, while a 9 lowers the bound to 922337203685477579 and is
    // refused.
    if (magnitude > (kLimit - digit) / 10) return 0;
    magnitude = magnitude * 10 + digit;
  }
  // 2^63 exists only as a negative number in 64 signed bits: "-9223372036854775808" is kept and
  // the same digits without the minus give 0.
  if (!negative && magnitude == kLimit) return 0;
  return negative ? (~magnitude + 1) : magnitude;
}

std::string_view trim_unicode(std::string_view text) noexcept {
  while (!text.empty()) {
    std::size_t len;
    // decode_at reports through len how many bytes it read; that has to be at least one, or this
    // loop would not advance.
    if (!is_unicode_space(decode_at(text, 0, len))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Step back to the start of the last sequence (at most three continuation bytes).
    std::size_t start = text.size() - 1;
    // U+3000 is encoded as E3 80 80: the search starts at the last byte and steps back twice to
    // E3, where decoding yields three bytes.
    for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80;
         ++k) {
      --start;
    }
    std::size_t len;
    const char32_t cp = decode_at(text, start, len);
    // The decoded sequence must end exactly at the end of the text. For the bytes 20 80 the step
    // back lands on the space, but its length of 1 leaves the stray 80 over, so nothing is cut.
    if (start + len != text.size() || !is_unicode_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace talvik::pipeline
