// Clicks the first load-more link whose href carries a page number; the page appends the tiles.
(function () {
  const link = document.querySelector(
      'a[data-purpose="listing.loadMore.next.button"][href*="page="]');
  if (!link) return {success: false};
  try {
    link.scrollIntoView({behavior: 'instant', block: 'center'});
    link.click();
    return {success: true};
  } catch (e) {
    return {success: false, error: String(e)};
  }
})()
