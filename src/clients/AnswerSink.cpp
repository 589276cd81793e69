/*
 * Copies an answer body piece by piece into a SecureBuffer, paying AnswerRoom before each append.
 * paid_ records what is already covered, so paying up front for a declared length makes later
 * pieces free until the body grows past it.
 */
#include "clients/AnswerSink.h"

#include <new>

namespace vx::rc::vault_accessor::clients {

AnswerSink::AnswerSink(SecureBuffer& buffer, AnswerRoom& room, std::size_t maxBytes, CURL* transfer)
    : buffer_(buffer), room_(room), maxBytes_(maxBytes), transfer_(transfer), share_(room.openShare()) {}

bool AnswerSink::accept(const char* data, std::size_t bytes) {
    try {
        if (!started_) {
            started_ = true;
            // Known once the header is read, which is before the first piece.
            if (const auto declared = declaredLength(); declared > 0) {
                if (!payFor(buffer_.size() + declared)) {
                    return false;
                }
                buffer_.reserveFor(declared);
            }
        }
        // Written as a subtraction so the size plus bytes cannot overflow; every append was paid
        // within maxBytes_, so the difference never goes negative.
        if (bytes > maxBytes_ - buffer_.size()) {
            verdict_ = Verdict::TooLarge;
            return false;
        }
        if (!payFor(buffer_.size() + bytes)) {
            return false;
        }
        buffer_.append(data, bytes);
        return true;
    } catch (const std::bad_alloc&) {
        verdict_ = Verdict::NoMemory;
        return false;
    }
}

bool AnswerSink::payFor(std::size_t total) {
    if (total > maxBytes_) {
        verdict_ = Verdict::TooLarge;
        return false;
    }
    // Pieces inside an earlier payment cost nothing: with a declared length of 1000, pieces of 400
    // and 600 pay only once.
    if (total <= paid_) {
        return true;
    }
    verdict_ = room_.take(share_, total - paid_);
    if (verdict_ != Verdict::Taken) {
        return false;
    }
    paid_ = total;
    return true;
}

std::size_t AnswerSink::declaredLength() const {
    curl_off_t length = -1;
    // An unknown length (-1), a failed query or a declared length of zero yields 0, and the sink
    // then pays piece by piece.
    if (transfer_ == nullptr || curl_easy_getinfo(transfer_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length <= 0) {
        return 0;
    }
    // Beyond the cap it is refused whatever its exact size.
    return static_cast<curl_off_t>(maxBytes_) < length ? maxBytes_ + 1 : static_cast<std::size_t>(length);
}

}  // namespace vx::rc::vault_accessor::clients
