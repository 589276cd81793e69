#pragma once

#include <curl/curl.h>

#include <cstddef>

#include "clients/AnswerRoom.h"
#include "clients/SecureBuffer.h"

namespace vx::rc::vault_accessor::clients {

// Where one answer body goes: into a SecureBuffer, every byte paid for in the request's
// room before it is kept. An answer that declares its length (Content-Length) gets a block
// of exactly that size at once, paid for in full, so its pieces are copied once; a declared
// length beyond the bounds refuses the answer before its body is read.
class AnswerSink {
public:
    using Verdict = AnswerRoom::Verdict;

    // transfer: the libcurl handle that reports the declared length; null when there is none.
    AnswerSink(SecureBuffer& buffer, AnswerRoom& room, std::size_t maxBytes, CURL* transfer);

    // Keeps the piece; false refuses it, which fails the transfer.
    bool accept(const char* data, std::size_t bytes);

    // Why a piece was refused; Taken when none was.
    Verdict verdict() const { return verdict_; }
    bool refused() const { return verdict_ != Verdict::Taken; }
    // The budget share paid so far, for whoever keeps the bytes.
    AnswerRoom::Share& share() { return share_; }

private:
    // Pays until `total` bytes of content are covered.
    bool payFor(std::size_t total);
    std::size_t declaredLength() const;

    SecureBuffer& buffer_;
    AnswerRoom& room_;
    const std::size_t maxBytes_;
    CURL* const transfer_;
    AnswerRoom::Share share_;
    std::size_t paid_ = 0;
    bool started_ = false;
    Verdict verdict_ = Verdict::Taken;
};

}  // namespace vx::rc::vault_accessor::clients
