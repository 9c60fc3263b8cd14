/*
 * Writes each notice as one line on standard error; ids come from a counter incremented before
 * use, starting at 1.
 */
#include "UserNotices.h"

#include <cstdio>

void writeNoticeLine(const QString& summary, const QString& body)
{
    std::fprintf(stderr, "%s. %s\n", summary.toLocal8Bit().constData(), body.toLocal8Bit().constData());
    std::fflush(stderr);
}

UserNotices::NoticeId StandardErrorNotices::notify(const QString& summary, const QString& body)
{
    writeNoticeLine(summary, body);
    return ++m_last;
}
