// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// OpenSSL's configuration checked before OpenSSL reads it: the file
// OPENSSL_CONF names, else the system's, and every file it includes, found
// as OpenSSL's parser finds them. FIFOs stand for what would block
// OpenSSL's start; each is real, so that a check that opened one would
// hang the test.

#include "process/openssl_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/conf.h>
#include <openssl/crypto.h>

#include "support/fixed_environment.h"
#include "support/scratch_dir.h"

namespace registration {
namespace {

using testing_support::Variables;

/// A scratch directory of its own for each test, removed with it.
class OpensslConfig : public testing::Test {
protected:
    /// `name` in the directory, made a FIFO.
    std::string fifo(const std::string& name) const {
        // `name` may lead into a subdirectory, as "fifos/a.cnf" does, but directory() must have
        // made that one first.
        const std::string path = dir_ + "/" + name;
        // Mode 0600 lets the test's own user open the FIFO, so a wrong open would block rather
        // than fail for lack of permission. EXPECT is used since ASSERT cannot stand in a function
        // that returns a value.
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path << ": " << std::strerror(errno);
        return path;
    }
    /// `name` in the directory, a regular file holding `text`.
    std::string file(const std::string& name, const std::string& text) const {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the path is returned. Opening truncates, so a second call with the same name
        // replaces the earlier text.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string directory(const std::string& name) const {
        const std::string path = dir_ + "/" + name;
        std::filesystem::create_directory(path);
        return path;
    }

    // Declared before dir_, which is initialised from it; members are initialised in the order of
    // their declaration.
    const testing_support::ScratchDir scratch_;
    const std::string& dir_ = scratch_.path();
};

// Gives the refusal's message, or an empty string when the configuration is accepted, so that a
// row can state either outcome as one string. The environment and the system's file both come from
// the caller, which keeps the host's own configuration out of the result.
std::string checked(const Variables& variables, const std::string& systemFile) {
    const Result<void> outcome = checkOpensslConfig(testing_support::environmentOf(variables), systemFile);
    return outcome ? std::string() : outcome.error().message;
}

TEST_F(OpensslConfig, ItsFileMustBeARegularFile) {
    const std::string regular = file("openssl.cnf", "openssl_conf = default\n");
    const std::string pipe = fifo("openssl.fifo");
    const std::string linkToFifo = dir_ + "/link.cnf";
    // The link itself is no FIFO, only its target is, so its row holds only if the check follows
    // links. The refusal still names the link, as it was set.
    std::filesystem::create_symlink(pipe, linkToFifo);
    const std::string missing = dir_ + "/missing.cnf";
    struct Row {
        const char* name;
        // Unset and empty differ: with the FIFO as the system's file, nullopt is refused, while ""
        // is accepted because no file is read at all.
        std::optional<std::string> setting;  // OPENSSL_CONF
        std::string systemFile;
        std::string refusal;  // empty: accepted
    };
    // Both prefixes end inside an open quote; each row adds the path, the closing quote and the
    // reason.
    const std::string variable = "refusing the OpenSSL configuration OPENSSL_CONF=\"";
    const std::string system = "refusing the OpenSSL configuration \"";
    // Where OPENSSL_CONF should win, the system's file is the opposite kind: an accepted setting
    // is paired with the FIFO, so falling back to the system's file would turn the row into a
    // refusal. The size limit is tested on both sides: 1048576 bytes pass and 1048577 do not.
    const std::vector<Row> rows = {
        {"unset, the system's a regular file", std::nullopt, regular, ""},
        {"unset, the system's missing", std::nullopt, missing, ""},
        {"unset, the system's a FIFO", std::nullopt, pipe, system + pipe + "\": not a regular file"},
        {"unset, the system's a directory", std::nullopt, dir_, system + dir_ + "\": not a regular file"},
        {"empty, which OpenSSL reads no file for", "", pipe, ""},
        {"a regular file, the system's not looked at", regular, pipe, ""},
        {"nothing by that name, which OpenSSL passes over", missing, pipe, ""},
        {"a FIFO", pipe, regular, variable + pipe + "\": not a regular file"},
        {"a link to a FIFO", linkToFifo, regular, variable + linkToFifo + "\": not a regular file"},
        {"a directory", dir_, regular, variable + dir_ + "\": not a regular file"},
        {"a device", "/dev/zero", regular, variable + "/dev/zero\": not a regular file"},
        {"larger than 1 MiB", file("large.cnf", std::string((1 << 20) + 1, '#')), regular,
         variable + dir_ + "/large.cnf\": larger than 1 MiB"},
        {"1 MiB", file("full.cnf", std::string(1 << 20, '#')), regular, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Variables variables;
        if (row.setting) {
            variables["OPENSSL_CONF"] = *row.setting;
        }
        EXPECT_EQ(checked(variables, row.systemFile), row.refusal);
    }
}

TEST_F(OpensslConfig, EveryFileItIncludesMustBeARegularFile) {
    const std::string pipe = fifo("openssl.fifo");
    const std::string fifos = directory("fifos");
    // Made for its effect on the directory alone; the row that includes `fifos` spells the path
    // out again.
    fifo("fifos/a.cnf");
    const std::string others = directory("others");
    // A FIFO whose name does not end in .cnf: the row including `others` is accepted only if this
    // entry is skipped and b.cnf is looked at instead.
    fifo("others/a.txt");
    file("others/b.cnf", "x = 1\n");
    const std::string hashed = fifo("a#b.cnf");
    const std::string nested = file("nested.cnf", ".include " + pipe + "\n");
    const std::string outer = directory("outer");
    // Leads to the same `fifos` that is refused when the first file includes it directly, so
    // acceptance through `outer` shows that the nested directory is passed over.
    file("outer/a.conf", ".include " + fifos + "\n");
    file("large.cnf", std::string((1 << 20) + 1, '#'));
    // Only the path is fixed here, as the refusals and the row that includes itself need it; the
    // loop writes the file anew for each row.
    const std::string top = dir_ + "/top.cnf";
    const std::string refused = "refusing the OpenSSL configuration OPENSSL_CONF=\"" + top + "\": ";
    const std::string fifoRefused = refused + "included file \"" + pipe + "\": not a regular file";
    struct Row {
        const char* name;
        std::string text;  // of the configuration's first file
        std::string refusal;
        Variables variables = {};
    };
    // Rows that expect fifoRefused spell one path in different ways, and each must be reduced to
    // it: "openssl.\fifo" loses its backslash, and the continued line is joined to its successor
    // and loses its carriage return. In the abspath row the relative name comes first and ends the
    // reading, so the FIFO on the next line is never reached and the file is accepted. The file
    // that includes itself has no end of its own; the limit of 64 included files stops it.
    const std::vector<Row> rows = {
        {"'.include' and a blank", "a = b\n.include " + pipe + "\n", fifoRefused},
        {"'.include' and '='", ".include = " + pipe + "\n", fifoRefused},
        {"'.include=' without blanks", ".include=" + pipe + "\n", fifoRefused},
        {"after a section name", "[s]\ns::.include " + pipe + "\n", fifoRefused},
        {"in quotes", ".include \"" + pipe + "\"  \n", fifoRefused},
        {"an escape taken off", ".include " + dir_ + "/openssl.\\fifo\n", fifoRefused},
        {"on a continued line", ".include \\\n" + pipe + "\r\n", fifoRefused},
        {"from an included file", ".include " + nested + "\n", fifoRefused},
        {"a name relative to OPENSSL_CONF_INCLUDE",
         ".include openssl.fifo\n",
         fifoRefused,
         {{"OPENSSL_CONF_INCLUDE", dir_}}},
        {"a name relative to the includedir pragma", ".pragma includedir:" + dir_ + "\n.include openssl.fifo\n",
         fifoRefused},
        {"a directory's *.cnf", ".include " + fifos + "\n",
         refused + "included file \"" + fifos + "/a.cnf\": not a regular file"},
        {"a directory's other files, not read", ".include " + others + "\n", ""},
        {"a directory included from a directory's file, passed over", ".include " + outer + "\n", ""},
        {"a comment after the name", ".include " + pipe + " # the FIFO\n", fifoRefused},
        {"a '#' in quotes, no comment", ".include \"" + hashed + "\"\n",
         refused + "included file \"" + hashed + "\": not a regular file"},
        {"nothing by that name", ".include " + dir_ + "/missing.cnf\n", ""},
        {"a name with a variable", ".include $ENV::HOME/x.cnf\n",
         refused + "included file \"$ENV::HOME/x.cnf\": named with a variable, which is not followed"},
        {"a '$' that the dollarid pragma makes a letter", ".pragma dollarid:on\n.include " + dir_ + "/a$b.cnf\n", ""},
        {"a relative name after the abspath pragma, where OpenSSL stops",
         ".pragma abspath:true\n.include openssl.fifo\n.include " + pipe + "\n", ""},
        {"a file larger than 1 MiB", ".include " + dir_ + "/large.cnf\n",
         refused + "included file \"" + dir_ + "/large.cnf\": larger than 1 MiB"},
        {"itself, over and over", ".include " + top + "\n", refused + "more than 64 included files"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        file("top.cnf", row.text);
        Variables variables = row.variables;
        // Set after the row's own variables are copied, so each row starts from top.cnf whatever
        // else it sets.
        variables["OPENSSL_CONF"] = top;
        // The system's file is a missing one, which is accepted by itself, so a refusal can only
        // come from top.cnf or what it includes.
        EXPECT_EQ(checked(variables, dir_ + "/missing.cnf"), row.refusal);
    }
}

/// The system's file is the one OpenSSL itself would read with
/// OPENSSL_CONF unset.
TEST(SystemOpensslConfig, IsOpenSslsDefault) {
    // OpenSSL's function below prefers OPENSSL_CONF to its built-in path, so a value inherited
    // from the caller's environment would be compared instead of the default.
    if (std::getenv("OPENSSL_CONF") != nullptr) {
        ASSERT_EQ(unsetenv("OPENSSL_CONF"), 0);
    }
    // The string belongs to the caller and must go back through OPENSSL_free.
    char* const openSsls = CONF_get1_default_config_file();
    // Ends the test on null, before the comparison would read through the pointer.
    ASSERT_NE(openSsls, nullptr);
    // EXPECT rather than ASSERT, so that a mismatch still reaches the release below.
    EXPECT_EQ(systemOpensslConfig(), openSsls);
    OPENSSL_free(openSsls);
}

}  // namespace
}  // namespace registration
