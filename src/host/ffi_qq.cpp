// The requests of the app interface that reach QQ: sending, streaming, uploads, recalls and
// administration calls.
#include <fmt/format.h>

#include "host/internal/ffi_handlers.h"

namespace talvik::host::ffi {
namespace asio = boost::asio;

namespace {
v2::FfiResponse unavailable() {
  v2::FfiResponse r;
  set_error(*r.mutable_error(), host_error(1003, "QQ 接口未接入"));
  return r;
}
}  // namespace

asio::awaitable<v2::FfiResponse> send_message(std::shared_ptr<AppContext>, v2::SendMessageRequest) {
  co_return unavailable();
}
asio::awaitable<v2::FfiResponse> stream_send(std::shared_ptr<AppContext>,
                                             v2::StreamSendMessageRequest) {
  co_return unavailable();
}
asio::awaitable<v2::FfiResponse> upload_media(std::shared_ptr<AppContext>, v2::UploadMediaRequest) {
  co_return unavailable();
}
asio::awaitable<v2::FfiResponse> recall_message(std::shared_ptr<AppContext>,
                                                v2::RecallMessageRequest) {
  co_return unavailable();
}
asio::awaitable<v2::FfiResponse> guild_call(std::shared_ptr<AppContext>, v2::GuildCallRequest) {
  co_return unavailable();
}
asio::awaitable<v2::FfiResponse> group_call(std::shared_ptr<AppContext>, v2::GroupCallRequest) {
  co_return unavailable();
}

}  // namespace talvik::host::ffi
