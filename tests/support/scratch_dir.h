// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace testing_support {

/// The directory of this test process's run, under TMPDIR (else /tmp):
/// every scratch file of the run, the stand-in's certificates and private
/// keys among them, lives below it. It is made on first use by a watcher
/// that is no child of this process (so that ctest, which at a test's time
/// limit SIGKILLs the test process and all its descendants, does not end
/// it too) and that removes it once the last descriptor of this process's
/// end of a pipe has gone: however the process ended. Throws
/// std::runtime_error when the watcher cannot be started.
const std::string& runDirectory();

/// A directory of its own in the run directory, made with mkdtemp so that
/// runs at once never share a file name; removed with the object, and with
/// the run directory should the object never be destroyed.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    /// `name` inside it.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace testing_support
