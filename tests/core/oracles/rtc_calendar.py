#!/usr/bin/env python3
"""Calendar facts of the clock tests, from Python's datetime, calendar, zipfile and email.utils.

  rtc_calendar.py dates
      one line per date of the table below:
      Y M D h m s us tick unix weekday leap days-in-month dos filetime
      tick = microseconds since 0001-01-01 00:00:00, unix = whole seconds since 1970 (signed),
      weekday 0 = Sunday, dos = the packed DOS date and time of a zip entry ("-" outside
      1980-2107), filetime = 100 ns units since 1601 ("-" before 1601).
  rtc_calendar.py rfc TICK TZ
      two lines: the RFC 2822 text of email.utils.format_datetime and the RFC 3339 text of
      datetime.isoformat, both for the tick shown with an offset of TZ minutes, cut to 31
      characters; an offset of a day or more is written in the same forms by hand.
"""
import calendar
import datetime
import email.utils
import io
import sys
import zipfile

DATES = [
    (1, 1, 1, 0, 0, 0, 0),
    (1, 1, 1, 0, 0, 1, 250000),
    (1, 12, 31, 23, 59, 59, 999999),
    (1600, 2, 29, 12, 0, 0, 0),
    (1601, 1, 1, 0, 0, 0, 0),
    (1601, 1, 1, 0, 0, 0, 1),
    (1899, 12, 31, 8, 30, 0, 0),
    (1900, 2, 28, 0, 0, 0, 0),
    (1969, 12, 31, 23, 59, 59, 0),
    (1969, 12, 31, 23, 59, 59, 500000),
    (1970, 1, 1, 0, 0, 0, 0),
    (1979, 12, 31, 23, 59, 58, 0),
    (1980, 1, 1, 0, 0, 0, 0),
    (2000, 2, 29, 13, 45, 30, 123456),
    (2016, 2, 29, 0, 0, 0, 0),
    (2038, 1, 19, 3, 14, 7, 0),
    (2038, 1, 19, 3, 14, 8, 0),
    (2107, 12, 31, 23, 59, 58, 0),
    (2108, 1, 1, 0, 0, 0, 0),
    (2369, 12, 31, 23, 59, 59, 999999),
    (2370, 1, 1, 0, 0, 0, 0),
    (2400, 2, 29, 6, 7, 8, 9),
    (4321, 7, 14, 10, 20, 30, 405060),
    (9999, 12, 31, 23, 59, 59, 999999),
]

EPOCH = datetime.datetime(1, 1, 1)


def ticks(dt):
    delta = dt - EPOCH
    return (delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds


def dos_time(y, mo, d, h, mi, s):
    if not 1980 <= y <= 2107:
        return '-'
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, 'w') as archive:
        archive.writestr(zipfile.ZipInfo('x', date_time=(y, mo, d, h, mi, s)), b'')
    header = buffer.getvalue()
    time_word = int.from_bytes(header[10:12], 'little')
    date_word = int.from_bytes(header[12:14], 'little')
    return '%d' % (date_word << 16 | time_word)


def dates():
    to_1970 = ticks(datetime.datetime(1970, 1, 1))
    to_1601 = ticks(datetime.datetime(1601, 1, 1))
    for y, mo, d, h, mi, s, us in DATES:
        tick = ticks(datetime.datetime(y, mo, d, h, mi, s, us))
        # Whole seconds, rounded down.
        unix = (tick - to_1970) // 1000000
        weekday = (calendar.weekday(y, mo, d) + 1) % 7
        filetime = '%d' % ((tick - to_1601) * 10) if tick >= to_1601 else '-'
        print(y, mo, d, h, mi, s, us, tick, unix, weekday, int(calendar.isleap(y)),
              calendar.monthrange(y, mo)[1], dos_time(y, mo, d, h, mi, s), filetime)


def rfc(tick, tz):
    shown = (EPOCH + datetime.timedelta(microseconds=tick, minutes=tz)).replace(microsecond=0)
    hours, minutes = divmod(abs(tz), 60)
    sign = '-' if tz < 0 else '+'
    if abs(tz) < 24 * 60:
        zone = datetime.timezone(datetime.timedelta(minutes=tz))
        rfc2822 = email.utils.format_datetime(shown.replace(tzinfo=zone))
        iso = shown.replace(tzinfo=zone).isoformat()
        rfc3339 = iso[:-6] + '.00' + ('Z' if tz == 0 else iso[-6:])
    else:
        # Python's zones end at a day; wider offsets are written the same way, hours first.
        rfc2822 = shown.strftime('%a, %d %b ') + '%04d' % shown.year + shown.strftime(' %H:%M:%S ') + \
            '%s%02d%02d' % (sign, hours, minutes)
        rfc3339 = '%04d' % shown.year + shown.strftime('-%m-%dT%H:%M:%S.00') + '%s%02d:%02d' % (sign, hours, minutes)
    # The guest's buffer holds 31 characters and the terminator.
    print(rfc2822[:31])
    print(rfc3339[:31])


if sys.argv[1] == 'dates':
    dates()
else:
    rfc(int(sys.argv[2]), int(sys.argv[3]))
