/*
 * Builds the tray icon and tooltip for each relay state from the program icon, and gives two
 * helpers: HostAndPort formats a server place, and IsKnownSecurity tests a stored security value.
 * Masking on shows the program icon as is, masking off draws a red bar over it at each listed
 * size, and the other states use the icon's disabled rendering. The tooltip names the state and,
 * when messages were masked, adds their count.
 */
#include "ui/TrayState.h"

#include "ui/ProgramIcon.h"

#include <QPainter>
#include <QPixmap>

namespace {

// Each size is drawn separately, so the panel can pick the one closest to its own size.
constexpr int IconSizes[] = {16, 22, 24, 32, 48, 64};

QPixmap MaskingOffPixmap(const QIcon& Base, int Size)
{
    QPixmap pixmap = Base.pixmap(Size, Size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // A bar from corner to corner, outlined so that it shows on any panel.
    const qreal width = Size / 6.0;
    const QPointF from(Size * 0.12, Size * 0.88);
    const QPointF to(Size * 0.88, Size * 0.12);
    // White is drawn first and 2 pixels wider, so about 1 pixel of it shows on each side of the
    // red bar.
    painter.setPen(QPen(Qt::white, width + 2, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(from, to);
    painter.setPen(QPen(QColor(0xd0, 0x10, 0x10), width, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(from, to);
    return pixmap;
}

QPixmap NotRelayingPixmap(const QIcon& Base, int Size)
{
    // Qt's disabled rendering of the same icon.
    return Base.pixmap(Size, Size, QIcon::Disabled);
}

} // namespace

QIcon TrayStateIcon(TTrayState State)
{
    const QIcon base = ProgramIcon();
    if (State == TTrayState::MaskingOn)
        return base;
    QIcon icon;
    for (int size : IconSizes)
        icon.addPixmap(State == TTrayState::MaskingOff ? MaskingOffPixmap(base, size)
                                                       : NotRelayingPixmap(base, size));
    return icon;
}

QString HostAndPort(const std::string& Host, int Port)
{
    QString host = QString::fromLocal8Bit(Host.data(), static_cast<qsizetype>(Host.size()));
    // An IPv6 address is bracketed so its port stays readable: "::1" and 25 give "[::1]:25".
    if (host.contains(u':'))
        host = u'[' + host + u']';
    return host + u':' + QString::number(Port);
}

bool IsKnownSecurity(TSmtpSecurity Security)
{
    // Compared one by one: a value read from a damaged setting may be any
    // number at all.
    return Security == TSmtpSecurity::None || Security == TSmtpSecurity::StartTls || Security == TSmtpSecurity::Tls;
}

namespace {

QString StateTip(TTrayState State, const std::string& Host, int Port, int ListenPort)
{
    switch (State) {
    case TTrayState::MaskingOn:
        return QStringLiteral("Masking on: ") + HostAndPort(Host, Port);
    case TTrayState::MaskingOff:
        return QStringLiteral("Masking off: ") + HostAndPort(Host, Port);
    case TTrayState::SecurityNotUnderstood:
        return QStringLiteral("Not relaying: the security setting is not understood");
    case TTrayState::NotRelaying:
        break;
    }
    // NotRelaying, and any state value the switch does not list, ends here: no host means no
    // server set, otherwise the listen port failed.
    if (Host.empty())
        return QStringLiteral("Not relaying: no server set");
    return QStringLiteral("Not relaying: cannot listen on port %1").arg(ListenPort);
}

} // namespace

QString TrayStateTip(TTrayState State, const std::string& Host, int Port, int ListenPort, int MaskedCount)
{
    QString tip = StateTip(State, Host, Port, ListenPort);
    // Zero or less adds nothing; 1 gives ", 1 message masked" and 3 gives ", 3 messages masked".
    if (MaskedCount > 0)
        tip += QStringLiteral(", %1 %2 masked")
                   .arg(MaskedCount)
                   .arg(MaskedCount == 1 ? QStringLiteral("message") : QStringLiteral("messages"));
    return tip;
}
