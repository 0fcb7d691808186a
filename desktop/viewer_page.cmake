# Writes the viewer's page: the app's page with the viewer's script and
# stylesheet in its head, so that the two heads never drift apart. The build
# includes it; `npm run dev` runs it as
# cmake -DAPP_PAGE=<index.html> -DVIEWER_PAGE=<viewer.html> -P viewer_page.cmake.
file(READ ${APP_PAGE} app_page)
set(app_style "<link rel=\"stylesheet\" href=\"/assets/style.css\" />")
set(app_script "<script type=\"module\" src=\"/src/main.js\"></script>")
string(FIND "${app_page}" "${app_style}" style_at)
string(FIND "${app_page}" "${app_script}" script_at)
if(style_at EQUAL -1 OR script_at EQUAL -1)
  message(FATAL_ERROR "frontend/index.html no longer links /assets/style.css and loads /src/main.js as the viewer's page expects: change desktop/viewer_page.cmake with it.")
endif()
string(REPLACE "${app_style}" "${app_style}\n    <link rel=\"stylesheet\" href=\"/assets/viewer.css\" />" viewer_page
       "${app_page}")
string(REPLACE "${app_script}" "<script type=\"module\" src=\"/src/viewer/page.js\"></script>" viewer_page
       "${viewer_page}")
file(CONFIGURE OUTPUT ${VIEWER_PAGE} CONTENT "${viewer_page}" @ONLY)
