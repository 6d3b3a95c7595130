#pragma once
// The framework's QQ API client as the app interface's QqOps.

#include <memory>

#include "host/services.h"
#include "proto/app.h"
#include "qqapi/qq_api_client.h"
#include "qqapi/send.h"

namespace talvik::host {

std::shared_ptr<QqOps> make_qq_ops(std::shared_ptr<qqapi::QqApiClient> client);

// An app's message as the QQ client's outgoing message (body, keyboard, reference and the
// passive-reply ids).
qqapi::OutgoingMessage to_outgoing(const proto::v2::SendMessageRequest& m);

}  // namespace talvik::host
