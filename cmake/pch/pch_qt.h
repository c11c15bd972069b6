// Shared precompiled header of the Qt targets (cmake/CvBuildSpeed.cmake): the plain set and the
// QtCore classes most sources include. Only QtCore: every Qt target links it, and a header of a
// module that a target does not link must not reach it.
#pragma once
#include "pch_plain.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVariant>
