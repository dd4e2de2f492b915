/*
 * Turns the command line into a PushRequest and hands it to pushStore(), whose exit code becomes
 * the command's own. Three gates come first, in this order: prepare() may end the command itself,
 * parsePush() refuses bad options as a usage error, and a problem with the store folder ends it as
 * a failure. The request is filled over its defaults, so an option left out keeps the value
 * PushRequest starts with.
 */
#include "release/push.h"

#include "release/arguments.h"
#include "release/store.h"

namespace release {
namespace {

const CommandInfo info{
    "push",
    "STORE_DIR s3://BUCKET/PREFIX [--endpoint URL] [--public-url URL] [--jobs N] [--dry-run]",
    "Uploads a store to S3 protocol object storage (AWS S3, R2, B2, MinIO, Ceph) in the order\n"
    "that never shows a player a manifest.txt whose contents are missing (Linux build only).",
    "Only what is missing is uploaded: the bucket is listed under PREFIX; files/, indexes/ and\n"
    "patches/, named by SHA-256 digests, count as there when listed with their size, every\n"
    "other object only when its bytes match. The order is files/, indexes/, patches/,\n"
    "patchlists/, signatures/, trust.txt, releases/; each new object is then read back\n"
    "through the public URL, and manifest.txt goes last (If-Match on its old ETag). Then the\n"
    "public manifest.txt is read until it is the new one.\n"
    "files/, indexes/, patches/ and patchlists/ get Cache-Control: public, max-age=31536000,\n"
    "immutable; everything else no-cache. The temporary files of an interrupted publish are\n"
    "left out. Large objects go up in parts; an interrupted push resumes them (its journal is\n"
    "kept in ~/.cache/mirask-release/push). Nothing is ever deleted on the server, except by\n"
    "--prune.\n"
    "\n"
    "Credentials and region as every S3 client reads them: AWS_ACCESS_KEY_ID,\n"
    "AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION (default us-east-1),\n"
    "AWS_ENDPOINT_URL, or AWS_PROFILE with ~/.aws/credentials and ~/.aws/config.\n"
    "\n"
    "options:\n"
    "  --endpoint URL    the S3 server (default AWS_ENDPOINT_URL, else AWS S3 of the region);\n"
    "                    with it, requests name the bucket in the path\n"
    "  --public-url URL  where players read the store (the CDN); new objects and manifest.txt\n"
    "                    are read back there (default: through the endpoint, signed)\n"
    "  --jobs N          transfers at once, 1 to 64 (default 8)\n"
    "  --dry-run         only list what would be uploaded (or, with --prune, deleted)\n"
    "  --prune           upload nothing: delete from PREFIX the objects of the store layout\n"
    "                    that STORE_DIR no longer holds, never one the server's manifest.txt\n"
    "                    needs (its contents, indexes, signature, patch list and the patches\n"
    "                    that offers), and only those older than the grace period\n"
    "  --grace DAYS      with --prune: the grace period (default 7, longer than any CDN cache)\n"
    "\n"
    "The last line is \"pushed N objects (SIZE); M already there\".\n"
    "exit: 0 pushed or pruned, 1 refused or failed (the server's manifest.txt unchanged), 2 "
    "usage\n",
    {"--dry-run", "--prune"},
    {"--endpoint", "--public-url", "--jobs", "--grace"},
    2,
    2};

// False with a usage text when the command line does not make a push.
bool parsePush(CommandLine& line, PushRequest& request, std::string& usage) {
    // Both operands are read without a count check, so they must be present by now.
    request.storeText = line.operands[0];
    request.store = pathFromUtf8(request.storeText);
    request.destination = line.operands[1];
    request.dryRun = line.has("--dry-run");
    request.prune = line.has("--prune");
    if (!request.destination.starts_with("s3://")) {
        usage = "the destination must be s3://BUCKET/PREFIX";
        return false;
    }
    std::uint32_t number = 0;
    if (line.values.contains("--jobs")) {
        // The parse comes first because the range test reads the number it stores: 64 passes, 0
        // and 65 are refused.
        if (!parseNumber(line.values["--jobs"], number) || number < 1 || number > 64) {
            usage = "--jobs takes a number from 1 to 64";
            return false;
        }
        request.jobs = number;
    }
    if (line.values.contains("--grace")) {
        // Tested before the value, so --grace abc without --prune gets this message and not the
        // one about days.
        if (!request.prune) {
            usage = "--grace goes with --prune";
            return false;
        }
        // Zero is accepted here, unlike for --jobs; the number is unsigned, so no lower bound is
        // tested.
        if (!parseNumber(line.values["--grace"], number) || number > 36500) {
            usage = "--grace takes a number of days from 0 to 36500";
            return false;
        }
        request.graceDays = number;
    }
    // contains() comes before each lookup because operator[] on a standard map adds an empty entry
    // for an absent key.
    for (const char* option : {"--endpoint", "--public-url"}) {
        if (line.values.contains(option) && !isUrl(line.values[option])) {
            usage = std::string(option) + " takes an http:// or https:// URL";
            return false;
        }
    }
    if (line.values.contains("--endpoint")) request.endpoint = line.values["--endpoint"];
    if (line.values.contains("--public-url")) {
        // The endpoint is kept as typed, but this URL gets its closing slash here, which
        // PushRequest promises to its readers.
        request.publicUrl = withSlash(line.values["--public-url"]);
    }
    return true;
}

}  // namespace

int pushCommand(const Arguments& arguments, Console& console) {
    CommandLine line;
    // A negative code means go on; 0 already ends the command, as a success.
    if (int code = prepare(arguments, info, line, console); code >= 0) return code;
    PushRequest request;
    if (std::string usage; !parsePush(line, request, usage)) {
        return usageError(info, usage, console);
    }
    // Checked after the options, so a mistyped option is reported before a bad folder. The command
    // line was well formed by then, hence exitFailed and not a usage error.
    if (std::string problem = folderProblem(request.storeText); !problem.empty()) {
        console.err << printable(problem) << "; nothing pushed\n";
        return exitFailed;
    }
    return pushStore(request, console);
}

}  // namespace release
