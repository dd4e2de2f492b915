/*
 * Checks that Sha256 gives the known digests however the input is cut into add() calls.
 */
#include "launcher/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct KnownAnswer {
    std::string input;
    std::string digest;
};

TEST(Sha256Test, KnownAnswersInAnyChunking) {
    const std::vector<KnownAnswer> answers = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& answer : answers) {
        // SHA-256 works on 64-byte blocks, so 63, 64 and 65 end just before, on and just after a
        // block's edge.
        for (std::size_t chunk : {1, 63, 64, 65, 65536}) {
            Sha256 sha;
            // The empty input never enters this loop, which tests hex() without any add().
            for (std::size_t at = 0; at < answer.input.size(); at += chunk) {
                sha.add(answer.input.data() + at, std::min(chunk, answer.input.size() - at));
            }
            EXPECT_EQ(sha.hex(), answer.digest)
                << answer.input.size() << " bytes in chunks of " << chunk;
        }
    }
}

}  // namespace
