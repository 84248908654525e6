# Draws the program's icon from the web app's mark: the mark at each size Windows shows an
# icon in (title bars, the notification area, Explorer's views, high-DPI screens), packed
# into one .ico, the largest as PNG as Windows keeps it.
#   cmake -DRSVG=rsvg-convert -DICOTOOL=icotool -DSVG=mark.svg -DOUT=hearthplay.ico -P make_icon.cmake
set(work "${OUT}.d")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
set(small "")
foreach(side 16 20 24 32 40 48 64 256)
  execute_process(COMMAND "${RSVG}" -w ${side} -h ${side} -f png -o "${work}/${side}.png" "${SVG}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "rsvg-convert at ${side} px: ${err}")
  endif()
  if(NOT side EQUAL 256)
    list(APPEND small "${work}/${side}.png")
  endif()
endforeach()
execute_process(COMMAND "${ICOTOOL}" -c -o "${OUT}.tmp" ${small} "--raw=${work}/256.png"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "icotool: ${err}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
file(REMOVE_RECURSE "${work}")
