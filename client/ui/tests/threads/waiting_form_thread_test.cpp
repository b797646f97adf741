#include <gtest/gtest.h>

#include <QThread>
#include <QTimer>

#include "client/ui/widgets/progress_indicator.h"
#include "client/ui/widgets/waiting_form.h"

namespace corvan::ui {
namespace {

// The diagnostics flow: a worker finishes on its own thread and its done
// signal reaches the form queued; startAnimation, blocked in the form's
// modal loop, returns.
TEST(GDlgWaitingForm, DoneFromAnotherThreadEndsStartAnimation) {
    GDlgWaitingForm form;
    std::unique_ptr<QThread> worker(QThread::create([&form] {
        QThread::msleep(50);
        emit form.doneSig();
    }));
    // Start the worker from inside the modal loop, as the dialog would.
    QTimer::singleShot(0, &form, [&worker] { worker->start(); });
    // A safety net so a broken form cannot hang the run.
    QTimer::singleShot(10000, &form, [&form] { form.done(-1); });
    form.startAnimation();
    worker->wait();
    EXPECT_EQ(form.result(), 1);
    form.stopAnimation();
    EXPECT_TRUE(form.isEnabled());
}

}  // namespace
}  // namespace corvan::ui
