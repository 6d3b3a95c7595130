#pragma once
// The framework's QQ API client as the app interface's QqOps: the adapter between two modules
// that do not know each other, so it lives with the program that wires them.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>

#include "host/services.h"
#include "proto/app.h"
#include "qqapi/qq_api_client.h"
#include "qqapi/send.h"

namespace talvik::framework {

// `executor`: the one the client's HTTP connections run on (QqOps::executor); none keeps the
// app's QQ requests on the host-call runtime.
std::shared_ptr<host::QqOps> make_qq_ops(std::shared_ptr<qqapi::QqApiClient> client,
                                         std::optional<boost::asio::any_io_executor> executor = {});

// An app's message as the QQ client's outgoing message (body, keyboard, reference and the
// passive-reply ids).
qqapi::OutgoingMessage to_outgoing(const proto::v2::SendMessageRequest& m);

}  // namespace talvik::framework
