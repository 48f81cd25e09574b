/*
 * Keeps the newest staged text in memory and writes it under a separate save lock, so when several
 * Commit calls wait, one write can satisfy them all.
 */
#include "base/state_saver.h"

#include "base/state_file.h"

namespace pelrin::base {

uint64_t StateSaver::Stage(std::string text) {
    auto t = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lk(stageMu_);
    text_ = std::move(t);
    return ++staged_;
}

Status StateSaver::Commit(uint64_t ticket) {
    std::lock_guard save(saveMu_);
    if (written_ >= ticket) return {};
    uint64_t seq;
    std::shared_ptr<const std::string> text;
    {
        std::lock_guard lk(stageMu_);
        seq = staged_;
        text = text_;
    }
    if (auto r = writeStateFile(path_, *text, dirMode_); !r) return r;
    // A failed write leaves this number unchanged, so a later Commit with the same ticket writes
    // again.
    written_ = seq;
    return {};
}

}  // namespace pelrin::base
