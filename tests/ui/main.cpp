#include <QApplication>
#include <gtest/gtest.h>

// The window tests need a widget application; the program's own loop ends
// only when its main window closes, so closing a window here must not end
// anything either.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
