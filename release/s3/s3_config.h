// Where push sends its requests and as whom: the bucket URL of the command line and the
// settings every S3 client reads (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN,
// AWS_REGION, AWS_ENDPOINT_URL, AWS_PROFILE with the shared credentials and config files).
// Secrets are never put into an error text.
#pragma once

#include <functional>
#include <string>

#include "release/s3/s3_sign.h"

namespace release::s3 {

// "s3://BUCKET/PREFIX": the prefix without its leading and trailing '/' (may be empty). False
// with a one-line error for anything else.
bool parseBucketUrl(const std::string& text, std::string& bucket, std::string& prefix,
                    std::string& error);

struct Settings {
    Credentials credentials;
    std::string region = "us-east-1";
    std::string endpoint;  // "https://host[:port]" without a path; empty: AWS's own
};

// Reads the settings; `endpoint` (from --endpoint, may be empty) overrides the environment and
// the config file. `variable` returns an environment variable (empty when unset), so tests
// can hand in their own. False with a one-line error when no credentials are found.
bool loadSettings(const std::function<std::string(const char*)>& variable,
                  const std::string& endpoint, Settings& settings, std::string& error);

}  // namespace release::s3
