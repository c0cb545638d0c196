// The error display of the window program: one box per distinct text while
// that box is open, so that a failure that repeats (a mail client retrying
// against a server that is down) does not pile up boxes.

#include "platform/application.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<QMessageBox*> BoxesShowing(const std::string& Text)
{
    std::vector<QMessageBox*> boxes;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(window);
        if (box && box->isVisible() && box->text() == QString::fromStdString(Text))
            boxes.push_back(box);
    }
    return boxes;
}

// Closes every box as the user's OK does; they free themselves.
void CloseAll()
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(window))
            box->close();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class ErrorBoxes : public ::testing::Test {
protected:
    void SetUp() override { CloseAll(); }
    void TearDown() override { CloseAll(); }
};

TEST_F(ErrorBoxes, ATextIsShownOnceWhileItsBoxIsOpen)
{
    const std::string refused = "Sending to mail.example.org port 25 failed: connection refused.";
    ShowErrorBox(refused);
    ShowErrorBox(refused);
    ASSERT_EQ(BoxesShowing(refused).size(), 1u);
    EXPECT_EQ(OpenErrorBoxes(), 1);
    EXPECT_FALSE(BoxesShowing(refused)[0]->isModal());

    // Another text gets a box of its own.
    const std::string other = "The settings could not be saved.";
    ShowErrorBox(other);
    EXPECT_EQ(BoxesShowing(other).size(), 1u);
    EXPECT_EQ(OpenErrorBoxes(), 2);
    ShowErrorBox(refused);
    EXPECT_EQ(OpenErrorBoxes(), 2);
}

TEST_F(ErrorBoxes, OnceItsBoxIsClosedTheSameTextMayComeAgain)
{
    const std::string text = "Sending to mail.example.org port 25 failed: connection refused.";
    ShowErrorBox(text);
    ASSERT_EQ(BoxesShowing(text).size(), 1u);
    BoxesShowing(text)[0]->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(OpenErrorBoxes(), 0);

    ShowErrorBox(text);
    EXPECT_EQ(BoxesShowing(text).size(), 1u);
    EXPECT_EQ(OpenErrorBoxes(), 1);
}

} // namespace
