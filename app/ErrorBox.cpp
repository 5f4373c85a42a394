// SPDX-License-Identifier: GPL-3.0-or-later
#include "ErrorBox.h"

#include <cxxabi.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QWidget>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "Error.h"
#include "MessageBoxes.h"

namespace {

QString Demangled(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return QString::fromUtf8(status == 0 && name ? name.get() : mangled);
}

struct ErrorDescription {
    QString className;
    QString message;
};

ErrorDescription Describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        return {QString::fromUtf8(e.ClassName()), QString::fromStdString(e.Message())};
    } catch (const std::exception& e) {
        return {Demangled(typeid(e).name()), QString::fromUtf8(e.what())};
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return {type ? Demangled(type->name()) : QStringLiteral("unknown"), QString()};
    }
}

QString ModuleName() {
    const QString path =
        QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    return QFileInfo(path).fileName();
}

// A slider keeps the action it repeats to itself; a pointer to the member, formed through a
// class derived from it, reads it on any slider.
struct SliderRepeat : QAbstractSlider {
    static SliderAction Of(const QAbstractSlider* slider) {
        return (slider->*&SliderRepeat::repeatAction)();
    }
};

// A scroll bar's arrow or page area held down repeats its step on a timer, which goes on firing
// while the box runs, each step failing again behind it: the press ends as the button's release
// would end it. A thumb being dragged goes back to the bar's value, the drag abandoned.
void ReleaseScrollBar(QScrollBar* bar) {
    const bool dragging = bar->isSliderDown();
    if (!dragging && SliderRepeat::Of(bar) == QAbstractSlider::SliderNoAction)
        return;
    const QSignalBlocker quiet(dragging ? bar : nullptr);
    if (dragging)
        bar->setSliderPosition(bar->value());
    const QPointF nowhere(-1, -1);
    QMouseEvent release(QEvent::MouseButtonRelease, nowhere, bar->mapToGlobal(nowhere),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(bar, &release);
}

// A drag or a pressed button would otherwise stay in force while the box has the input.
void CancelMouseMode() {
    if (QWidget* grabber = QWidget::mouseGrabber())
        grabber->releaseMouse();
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* button = qobject_cast<QAbstractButton*>(widget); button && button->isDown())
            button->setDown(false);
        if (auto* bar = qobject_cast<QScrollBar*>(widget))
            ReleaseScrollBar(bar);
    }
}

}  // namespace

QString WithFullStop(const QString& message) {
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + u'.';
    return message;
}

QString RunTimeErrorText(const QString& className, const QString& module, const QString& message) {
    return QStringLiteral("Exception %1 in module %2 at 00000000.\n%3%4")
        .arg(className, module, message, message.endsWith(u'.') ? QString() : QStringLiteral("."));
}

void ShowRunTimeError(std::exception_ptr error) noexcept {
    try {
        const ErrorDescription described = Describe(error);
        BoxRequest request;
        request.caption = QStringLiteral("Application Error");
        request.text = RunTimeErrorText(described.className, ModuleName(), described.message);
        request.icon = BoxIcon::Critical;
        ShowMessageBox(request);
    } catch (...) {
    }
}

void ShowException(std::exception_ptr error, const QString& title) noexcept {
    try {
        CancelMouseMode();
        try {
            std::rethrow_exception(error);
        } catch (const EAbort&) {
            return;
        } catch (const Exception& e) {
            BoxRequest request;
            request.caption = title;
            request.text = WithFullStop(QString::fromStdString(e.Message()));
            request.icon = BoxIcon::Critical;
            ShowMessageBox(request);
            return;
        } catch (...) {
        }
        ShowRunTimeError(error);
    } catch (...) {
    }
}
