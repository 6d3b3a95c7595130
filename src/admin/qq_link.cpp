// The QQ API client operations that the panel and the control API make.
#include "admin/internal/routes.h"
#include "qqapi/qq_api_client.h"

namespace talvik::admin::internal {

// Asio awaitables start lazily, so the token is installed only when the caller awaits this.
// Without a client it completes with nothing done.
asio::awaitable<void> qq_install_token(const Services& s, std::string bot_id, std::string token,
                                       std::uint64_t expires_in) {
  if (s.qq) s.qq->install_token(bot_id, std::move(token), expires_in);
  co_return;
}

void qq_register_bot(const Services& s, const core::BotConfig& bot) {
  if (s.qq) s.qq->register_bot(bot.id, bot.secret, bot.sandbox);
}

void qq_unregister_bot(const Services& s, const std::string& bot_id) {
  if (s.qq) s.qq->unregister_bot(bot_id);
}

asio::awaitable<Status> qq_check_credentials(const Services& s, std::string bot_id,
                                             std::string secret) {
  if (!s.qq) co_return make_error(ErrorCode::kFailedPrecondition, "QQ API 客户端未就绪");
  auto fetched = co_await s.qq->fetch_token(std::move(bot_id), std::move(secret));
  if (!fetched) co_return make_error(ErrorCode::kUnavailable, fetched.error().to_string());
  co_return Status{};
}

}  // namespace talvik::admin::internal
