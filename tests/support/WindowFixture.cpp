// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/WindowFixture.h"

#include <QLocale>
#include <QTest>

// Gives each test its own program folder and window bench: init() makes both, makeWindow() needs
// them, and cleanup() drops the bench.
void WindowFixture::init()
{
    m_program = std::make_unique<QTemporaryDir>();
    m_bench = std::make_unique<WindowBench>();
    QVERIFY(m_program->isValid());
}

void WindowFixture::cleanup()
{
    // The window goes while its program folder still exists; the next init() replaces that folder.
    m_bench.reset();
    QLocale::setDefault(QLocale::system());
}

Form_Main *WindowFixture::makeWindow()
{
    m_bench->open({.program = m_program->path()});
    m_bench->forgetStartup();
    return m_bench->window.get();
}

void WindowFixture::useFormat(const QString &format)
{
    // The match is exact: "RU" would give the C format.
    if (format == QLatin1String("ru"))
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    else
        QLocale::setDefault(QLocale::c());
}
