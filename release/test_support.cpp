#include "release/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "launcher/file_ops.h"
#include "release/tool.h"
#include "tests/support.h"

namespace release_test {

namespace fs = std::filesystem;

Result tool(const std::vector<std::string>& arguments) {
    std::ostringstream out, err;
    release::Console console{out, err, false};
    Result run;
    run.code = release::runTool(arguments, console);
    run.out = out.str();
    run.err = err.str();
    return run;
}

std::string arg(const fs::path& path) { return utf8(path); }

void writeTree(const fs::path& dir, const std::map<std::string, std::string>& files) {
    fs::create_directories(dir);
    for (const auto& [path, content] : files) {
        testing_support::writeFile(dir / pathFromUtf8(path), content);
    }
}

namespace {

void collect(const fs::path& dir, const std::string& prefix,
             std::map<std::string, std::string>& result) {
    std::vector<FolderEntry> entries;
    std::string error;
    if (!listFolder(dir, entries, &error)) return;
    for (const auto& entry : entries) {
        const std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        const fs::path local = dir / pathFromUtf8(entry.name);
        if (entry.status.kind == Kind::folder) {
            result[path] = "<folder>";
            collect(local, path, result);
        } else if (entry.status.kind == Kind::file) {
            result[path] = testing_support::readWholeFile(local);
        } else {
            result[path] = "<other>";
        }
    }
}

}  // namespace

std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> result;
    if (fileStatus(dir).kind == Kind::missing) return result;
    result["."] = "<folder>";
    collect(dir, "", result);
    return result;
}

std::map<std::string, std::string> filesOf(const std::map<std::string, std::string>& snapshot) {
    std::map<std::string, std::string> files;
    for (const auto& [path, content] : snapshot) {
        if (content != "<folder>") files[path] = content;
    }
    return files;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        result.push_back(line);
    }
    return result;
}

void expectRefusedUntouched(const std::string& name, const fs::path& build, const fs::path& store,
                            const std::vector<std::string>& arguments,
                            const std::vector<std::string>& expected) {
    const auto before = snapshot(store);
    std::vector<std::string> all = {"publish", arg(build), arg(store)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const Result run = tool(all);
    EXPECT_EQ(run.code, 1) << name << "\n" << run.out << run.err;
    const auto errLines = lines(run.err);
    for (const auto& line : expected) {
        EXPECT_NE(std::find(errLines.begin(), errLines.end(), line), errLines.end())
            << name << ": missing line \"" << line << "\" in:\n"
            << run.err;
    }
    EXPECT_TRUE(snapshot(store) == before) << name << ": the store changed";
}

}  // namespace release_test
