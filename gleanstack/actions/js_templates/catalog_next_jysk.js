// Clicks JYSK's next-page link; any aria-disabled attribute counts as disabled. Answers the
// JSON text of {success}, which arrives whole even when the click loads the next page.
(function () {
  const next = document.querySelector('li.page-item a.page-link[rel="next"]');
  if (next && !next.hasAttribute('aria-disabled')) {
    next.scrollIntoView({behavior: 'instant', block: 'center'});
    next.click();
    return JSON.stringify({success: true});
  }
  return JSON.stringify({success: false});
})()
