/*
 * Turns a bucket URL and the user's AWS settings into checked values. parseBucketUrl stands alone;
 * loadSettings first picks a profile and the two file paths, reads both files through readIni,
 * then fills credentials, region and endpoint in turn, where the first non-empty source wins. Both
 * report a problem by returning false with a text in `error`; their other outputs may then be
 * partly filled.
 */
#include "release/s3/s3_config.h"

#include <fstream>
#include <map>

namespace release::s3 {
namespace {

using Sections = std::map<std::string, std::map<std::string, std::string>>;

// '\r' counts as blank, so files with CRLF line ends give the same values.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The INI form of the shared files; a missing file has no sections.
Sections readIni(const std::string& path) {
    // Keys before the first header go into the section named "", a section that appears twice is
    // merged, and the later of two equal keys wins.
    Sections sections;
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        line = trim(line);
        // Comments count only at the start of a line: "a = b # c" has the value "b # c".
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = trim(line.substr(1, line.size() - 2));
            continue;
        }
        // Splits at the first '=', so a value may itself hold some: "k = ab==" gives "ab==".
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            sections[section][trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
        }
    }
    return sections;
}

}  // namespace

bool parseBucketUrl(const std::string& text, std::string& bucket, std::string& prefix,
                    std::string& error) {
    if (!text.starts_with("s3://")) {
        error = "the destination must be s3://BUCKET/PREFIX, not " + text;
        return false;
    }
    const std::string rest = text.substr(5);
    const auto slash = rest.find('/');
    bucket = rest.substr(0, slash);
    prefix = slash == std::string::npos ? "" : rest.substr(slash + 1);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    bool valid = bucket.size() >= 3 && bucket.size() <= 63;
    for (char c : bucket) {
        valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_');
    }
    if (!valid) {
        error = "\"" + bucket + "\" is not a bucket name (3 to 63 of a-z, 0-9, '.', '-')";
        return false;
    }
    if (prefix.starts_with("/") || prefix.find("//") != std::string::npos) {
        error = "the prefix \"" + prefix + "\" has an empty path segment";
        return false;
    }
    return true;
}

bool loadSettings(const std::function<std::string(const char*)>& variable,
                  const std::string& endpoint, Settings& settings, std::string& error) {
    // Drops whatever the caller had there, so the region falls back to its default when no source
    // names one.
    settings = Settings{};
    const std::string home = variable("HOME");
    std::string profile = variable("AWS_PROFILE");
    const bool namedProfile = !profile.empty();
    if (profile.empty()) profile = "default";
    std::string credentialsPath = variable("AWS_SHARED_CREDENTIALS_FILE");
    // Without HOME the path stays empty, and readIni then finds no sections.
    if (credentialsPath.empty() && !home.empty()) credentialsPath = home + "/.aws/credentials";
    std::string configPath = variable("AWS_CONFIG_FILE");
    if (configPath.empty() && !home.empty()) configPath = home + "/.aws/config";
    const Sections credentialsFile = readIni(credentialsPath);
    const Sections configFile = readIni(configPath);
    // The config file names profiles "profile NAME", except the default one.
    std::map<std::string, std::string> config, stored;
    if (auto it = configFile.find(profile == "default" ? profile : "profile " + profile);
        it != configFile.end()) {
        config = it->second;
    }
    if (auto it = credentialsFile.find(profile); it != credentialsFile.end()) stored = it->second;
    // Keys may sit in either file.
    for (const char* name : {"aws_access_key_id", "aws_secret_access_key", "aws_session_token"}) {
        // Fills each missing key on its own, so the credentials file wins over the config file key
        // by key.
        if (!stored.contains(name) && config.contains(name)) stored[name] = config[name];
    }

    // As every S3 client does: keys in the environment win, then the profile's.
    if (!variable("AWS_ACCESS_KEY_ID").empty()) {
        // The three variables are taken together: an ID without a secret fails below instead of
        // borrowing the profile's secret.
        settings.credentials = {variable("AWS_ACCESS_KEY_ID"), variable("AWS_SECRET_ACCESS_KEY"),
                                variable("AWS_SESSION_TOKEN")};
    } else if (stored.contains("aws_access_key_id")) {
        settings.credentials = {stored["aws_access_key_id"], stored["aws_secret_access_key"],
                                stored["aws_session_token"]};
    }
    if (settings.credentials.accessKey.empty() || settings.credentials.secretKey.empty()) {
        // The first text is for a profile asked for by name that neither file has; both texts give
        // paths, never key values.
        error = namedProfile && !credentialsFile.contains(profile) &&
                        !configFile.contains("profile " + profile)
                    ? "the profile " + profile + " (AWS_PROFILE) is in neither " + credentialsPath +
                          " nor " + configPath
                    : "no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or "
                      "AWS_PROFILE with a profile of " +
                          (credentialsPath.empty() ? std::string("~/.aws/credentials")
                                                   : credentialsPath);
        return false;
    }
    // operator[] yields "" for an absent key, so a missing entry is skipped like an unset
    // variable.
    for (const std::string& region :
         {variable("AWS_REGION"), variable("AWS_DEFAULT_REGION"), config["region"]}) {
        if (!region.empty()) {
            settings.region = region;
            break;
        }
    }
    for (const std::string& url : {endpoint, variable("AWS_ENDPOINT_URL_S3"),
                                   variable("AWS_ENDPOINT_URL"), config["endpoint_url"]}) {
        if (!url.empty()) {
            settings.endpoint = url;
            break;
        }
    }
    while (!settings.endpoint.empty() && settings.endpoint.back() == '/') {
        settings.endpoint.pop_back();
    }
    if (!settings.endpoint.empty() && !settings.endpoint.starts_with("http://") &&
        !settings.endpoint.starts_with("https://")) {
        error = "the endpoint " + settings.endpoint + " is not an http:// or https:// URL";
        return false;
    }
    if (const auto scheme = settings.endpoint.find("://");
        scheme != std::string::npos &&
        settings.endpoint.find('/', scheme + 3) != std::string::npos) {
        error = "the endpoint " + settings.endpoint +
                " has a path: give the server's URL alone, the bucket goes in s3://BUCKET/PREFIX";
        return false;
    }
    return true;
}

}  // namespace release::s3
