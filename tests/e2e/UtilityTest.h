// A key-object test that also runs the utility, in a folder of the test's
// own where it reads or writes files. The utility ends and the process goes
// back to the folder it started in before the key objects and pcscd go.
#pragma once

#include "tests/e2e/KeyObjectTest.h"
#include "tests/e2e/OrvantaSession.h"

#include <filesystem>
#include <memory>
#include <string>

namespace e2e {

class UtilityTest : public KeyObjectTest {
protected:
    void TearDown() override
    {
        session_.reset();
        if (!cwd_.empty())
            std::filesystem::current_path(cwd_);
        KeyObjectTest::TearDown();
    }

    // The test, and every utility started after this, take file names
    // relative to folder.
    void WorkIn(const std::string& folder)
    {
        if (cwd_.empty())
            cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(folder);
    }

    std::unique_ptr<testenv::OrvantaSession> session_;

private:
    std::filesystem::path cwd_;
};

}  // namespace e2e
