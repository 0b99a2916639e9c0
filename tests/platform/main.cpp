// The secret store and the thread class need an application object and its
// event loop; gtest's own main makes none.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

int main(int argc, char** argv) {
    // A test of life without an application runs this program again with this set.
    std::optional<QCoreApplication> app;
    if (std::getenv("WENDLEMOOR_TEST_NO_APP") == nullptr)
        app.emplace(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
