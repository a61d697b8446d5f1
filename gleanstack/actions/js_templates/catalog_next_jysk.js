// Clicks JYSK's next-page link; any aria-disabled attribute counts as disabled.
(function () {
  const next = document.querySelector('li.page-item a.page-link[rel="next"]');
  if (next && !next.hasAttribute('aria-disabled')) {
    next.scrollIntoView({behavior: 'instant', block: 'center'});
    next.click();
    return {success: true};
  }
  return {success: false};
})()
