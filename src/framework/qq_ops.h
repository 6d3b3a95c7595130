#pragma once
// The framework's QQ API client as the app interface's QqOps: the adapter between two modules
// that do not know each other, so it lives with the program that wires them.

#include <memory>

#include "host/services.h"
#include "proto/app.h"
#include "qqapi/qq_api_client.h"
#include "qqapi/send.h"

namespace talvik::framework {

// An app thread's requests go through its own sibling of the client's HTTP client
// (QqOps::local_http / through).
std::shared_ptr<host::QqOps> make_qq_ops(std::shared_ptr<qqapi::QqApiClient> client);

// An app's message as the QQ client's outgoing message (body, keyboard, reference and the
// passive-reply ids).
qqapi::OutgoingMessage to_outgoing(const proto::v2::SendMessageRequest& m);

}  // namespace talvik::framework
